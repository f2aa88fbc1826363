// Decoding of hand-built resource list payloads, plain and in a compressed
// frame, their rejection when cut or lying about counts, and the
// consistency checks of a decoded list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvane_headset/resource_list.h"
#include "morvane_headset/wire.h"
#include "support/frames.h"
#include "support/named_case.h"

namespace morvane_headset {
namespace {

using test::PrintTo;

using test::TestNode;
using test::Wire;

// Share 1: a folder with a file and a subfolder holding one file; share 2:
// missing; share 3: a single file.
std::vector<std::vector<TestNode>> sample_folders() {
  // Each TestNode is {id, path, size, is_dir, parent id, child ids}, with parent -1 for a root;
  // folder sizes are the sum of the files below, e.g. 300 = 100 + 200.
  return {{{1, "/v", 300, true, -1, {2, 3}},
           {2, "/v/a.mp4", 100, false, 1, {}},
           {3, "/v/sub", 200, true, 1, {4}},
           {4, "/v/sub/b.mkv", 200, false, 3, {}}},
          {},
          {{9, "/solo.mp4", 5, false, -1, {}}}};
}

// One URL and two media servers: a fully filled one with protocol 5, and one with protocol 42 and
// empty fields, whose protocol has no name.
Bytes sample_payload() {
  return test::resource_list_payload(sample_folders(), {"http://h/x.m3u8"},
                                     {{5, "host", "dav", "u", 443, "p", "t5"}, {42, "", "", "", 0, "", ""}});
}

void expect_sample(const ResourceList& list) {
  EXPECT_EQ(list.version, 0x00100001);
  ASSERT_EQ(list.folders.size(), 3u);
  ASSERT_EQ(list.folders[0].nodes.size(), 4u);
  const Node& sub = list.folders[0].nodes[2];
  EXPECT_EQ(sub.id, 3);
  EXPECT_EQ(sub.path, "/v/sub");
  // Name and extension come from the path: "sub" has no extension, and "b.mkv" gives "mkv" without
  // the dot.
  EXPECT_EQ(sub.name, "sub");
  EXPECT_EQ(sub.ext, "");
  EXPECT_TRUE(sub.is_dir);
  EXPECT_EQ(sub.size, 200);
  EXPECT_EQ(sub.parent_id, 1);
  EXPECT_EQ(sub.child_ids, std::vector<std::int32_t>{4});
  const Node& file = list.folders[0].nodes[3];
  EXPECT_EQ(file.name, "b.mkv");
  EXPECT_EQ(file.ext, "mkv");
  // The times 41, 42 and 43 come from the payload builder, not from TestNode.
  EXPECT_EQ(file.atime, 41);
  EXPECT_EQ(file.ctime, 42);
  EXPECT_EQ(file.mtime, 43);
  EXPECT_FALSE(file.is_dir);
  // The empty share still decodes to a folder, so the third share keeps index 2.
  EXPECT_TRUE(list.folders[1].nodes.empty());
  ASSERT_EQ(list.folders[2].nodes.size(), 1u);
  // The -1 parent of a root decodes as kRootParentId.
  EXPECT_EQ(list.folders[2].nodes[0].parent_id, kRootParentId);
  EXPECT_EQ(list.urls, std::vector<std::string>{"http://h/x.m3u8"});
  ASSERT_EQ(list.media_servers.size(), 2u);
  const MediaServer& dav = list.media_servers[0];
  EXPECT_EQ(dav.protocol, 5);
  EXPECT_EQ(dav.text1, "host");
  EXPECT_EQ(dav.text2, "dav");
  EXPECT_EQ(dav.text3, "u");
  EXPECT_EQ(dav.port, 443);
  EXPECT_EQ(dav.text4, "p");
  EXPECT_EQ(dav.text5, "t5");
  EXPECT_EQ(media_protocol_name(dav.protocol), "WebDAVS");
  // An unknown protocol is named by its number.
  EXPECT_EQ(media_protocol_name(list.media_servers[1].protocol), "protocol 42");
}

TEST(ResourceListDecode, PlainPayload) {
  Result<ResourceList> list = decode_resource_list(sample_payload());
  ASSERT_TRUE(list.ok()) << list.error();
  expect_sample(list.value());
  // An empty problem list means the list is consistent.
  EXPECT_TRUE(validate(list.value()).empty());
  // find_node looks through every share: id 9 is found in the third, and the unknown id 10 gives
  // nullptr.
  ASSERT_NE(list->find_node(4), nullptr);
  EXPECT_EQ(list->find_node(4)->path, "/v/sub/b.mkv");
  EXPECT_EQ(list->find_node(9)->size, 5);
  EXPECT_EQ(list->find_node(10), nullptr);
}

TEST(ResourceListDecode, CompressedFrameCarriesTheSamePayload) {
  // The payload goes the way a server reply does: split the frame, inflate it, decode the
  // response, and expect the variant to hold a ResourceList.
  const Bytes frame = test::compressed_frame(sample_payload());
  const FrameSplit split = split_server_frame(frame);
  ASSERT_TRUE(std::holds_alternative<ServerFrame>(split));
  Result<Bytes> payload = inflate_payload(std::get<ServerFrame>(split));
  ASSERT_TRUE(payload.ok()) << payload.error();
  Result<Response> response = decode_response(payload.value());
  ASSERT_TRUE(response.ok()) << response.error();
  ASSERT_TRUE(std::holds_alternative<ResourceList>(response.value()));
  expect_sample(std::get<ResourceList>(response.value()));
}

TEST(ResourceListDecode, EmptyList) {
  Result<ResourceList> list = decode_resource_list(test::resource_list_payload({}, {}, {}));
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(list->folders.empty());
  EXPECT_TRUE(list->urls.empty());
  EXPECT_TRUE(list->media_servers.empty());
}

TEST(ResourceListDecode, EveryTruncationIsRejected) {
  const Bytes payload = sample_payload();
  // Every prefix from 0 to size - 1 bytes must fail, so no trailing field may be taken as
  // optional.
  for (std::size_t cut = 0; cut < payload.size(); ++cut) {
    Result<ResourceList> list = decode_resource_list(ByteView(payload).first(cut));
    EXPECT_FALSE(list.ok()) << "accepted a payload cut to " << cut << " of " << payload.size() << " bytes";
  }
}

struct BadListCase {
  const char* name;
  Bytes payload;
  const char* message_part;
};

class ResourceListErrors : public testing::TestWithParam<BadListCase> {};

// Counts that promise more than the payload holds must fail with a message, not cause a huge
// allocation.
TEST_P(ResourceListErrors, AreReportedWithoutSizingAnythingByTheLie) {
  Result<ResourceList> list = decode_resource_list(GetParam().payload);
  ASSERT_FALSE(list.ok());
  EXPECT_NE(list.error().find(GetParam().message_part), std::string::npos) << list.error();
}

Wire header(std::int32_t folders, std::int32_t urls, std::int32_t servers) {
  Wire out;
  // Code, version, then the folder, URL and media server counts as three i32s.
  out.u32(0x4f7152bd).i32(0x00100001).i32(folders).i32(urls).i32(servers);
  return out;
}

// One node record with `children` declared child ids but none present.
Wire lying_node(std::uint64_t children) {
  // A single root folder record ending in a u64 child count with no child ids after it, so a count
  // of 2^62 can only be refused against the bytes left.
  Wire out = header(1, 0, 0);
  out.i32(1).i32(1).str("/x").str("x").str("").i64(0).i64(0).i64(0).i64(0).i32(1).i32(-1).u64(children);
  return out;
}

Bytes with_trailing_byte() {
  // A valid empty payload plus one zero byte, reported as "1 bytes past its end".
  Bytes payload = test::resource_list_payload({}, {}, {});
  payload.push_back(0);
  return payload;
}

// The string case writes kMaxStringBytes + 1 bytes under a matching length, and the message gives
// 16385, so the limit is 16384 and anything above it is refused even when the bytes are present.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ResourceListErrors,
    testing::Values(BadListCase{"wrong_code", Wire().u32(0x17df5270).i32(0x00100001).i32(0).i32(0).i32(0),
                                "not a resource list"},
                    BadListCase{"wrong_version", Wire().u32(0x4f7152bd).i32(2).i32(0).i32(0).i32(0), "version 2"},
                    BadListCase{"negative_folder_count", header(-1, 0, 0), "folder count -1 is negative"},
                    BadListCase{"huge_folder_count", header(0x7fffffff, 0, 0), "cannot fit"},
                    BadListCase{"huge_url_count", header(0, 0x7fffffff, 0), "URL count"},
                    BadListCase{"negative_server_count", header(0, 0, -3), "media server count -3"},
                    BadListCase{"huge_node_count", Wire(header(1, 0, 0)).i32(0x7fffffff), "node count"},
                    BadListCase{"negative_node_count", Wire(header(1, 0, 0)).i32(-1), "node count -1"},
                    BadListCase{"huge_child_count", lying_node(std::uint64_t{1} << 62), "child id count"},
                    BadListCase{"string_over_limit",
                                Wire(header(0, 1, 0)).u64(kMaxStringBytes + 1).raw(Bytes(kMaxStringBytes + 1, 'u')),
                                "string of 16385 bytes"},
                    BadListCase{"trailing_bytes", with_trailing_byte(), "1 bytes past its end"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Consistency ------------------------------------------------------------

struct ValidateCase {
  const char* name;
  std::vector<std::vector<TestNode>> folders;
  const char* problem_part;
};

class ResourceListValidate : public testing::TestWithParam<ValidateCase> {};

// Only the first problem is checked; a case may produce more.
TEST_P(ResourceListValidate, ReportsTheBrokenNode) {
  Result<ResourceList> list = decode_resource_list(test::resource_list_payload(GetParam().folders, {}, {}));
  ASSERT_TRUE(list.ok()) << list.error();
  const std::vector<std::string> problems = validate(list.value());
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems.front().find(GetParam().problem_part), std::string::npos) << problems.front();
}

// Shares are numbered from 1 in messages; parent_later names parent 3, which never appears before
// it; child_of_another_parent lists 3 under node 1 while its parent is 2; in folder_size_not_sum
// only files count, 100 + 100 = 200 against 250.
INSTANTIATE_TEST_SUITE_P(
    Lists, ResourceListValidate,
    testing::Values(
        ValidateCase{"id_zero", {{{0, "/f", 1, false, -1, {}}}}, "node 0 (/f): id below 1"},
        ValidateCase{"id_twice_in_block",
                     {{{1, "/d", 2, true, -1, {2}}, {2, "/d/a", 1, false, 1, {}}, {2, "/d/b", 1, false, 1, {}}}},
                     "id used twice"},
        ValidateCase{"id_names_two_paths",
                     {{{1, "/a", 1, false, -1, {}}}, {{1, "/b", 1, false, -1, {}}}},
                     "share 2, node 1 (/b): id also names /a"},
        ValidateCase{"first_not_root", {{{1, "/f", 1, false, 5, {}}}}, "first node is not a root"},
        ValidateCase{"second_root", {{{1, "/d", 0, true, -1, {}}, {2, "/e", 0, true, -1, {}}}}, "second root"},
        ValidateCase{"parent_later",
                     {{{1, "/d", 1, true, -1, {}}, {2, "/d/a", 1, false, 3, {}}}},
                     "parent is not an earlier folder"},
        ValidateCase{"parent_is_file",
                     {{{1, "/d", 2, true, -1, {2}}, {2, "/d/a", 1, false, 1, {}}, {3, "/d/a/b", 1, false, 2, {}}}},
                     "parent is not an earlier folder"},
        ValidateCase{"file_with_children", {{{1, "/f", 1, false, -1, {2}}}}, "file with child ids"},
        ValidateCase{"child_of_another_parent",
                     {{{1, "/d", 2, true, -1, {2, 3}},
                       {2, "/d/s", 1, true, 1, {3}},
                       {3, "/d/s/a", 1, false, 2, {}},
                       {4, "/d/b", 1, false, 1, {}}}},
                     "listed as a child of node 1"},
        ValidateCase{"negative_size", {{{1, "/f", -1, false, -1, {}}}}, "negative size"},
        ValidateCase{"folder_size_not_sum",
                     {{{1, "/d", 250, true, -1, {2, 3}},
                       {2, "/d/s", 100, true, 1, {4}},
                       {4, "/d/s/a", 100, false, 2, {}},
                       {3, "/d/b", 100, false, 1, {}}}},
                     "share 1, node 1 (/d): folder size 250, files below add up to 200"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ResourceListValidate, SameFileSharedTwiceUnderOneIdIsConsistent) {
  // Id 2 names the same path in both shares, once as a child and once as a root; only one id
  // naming different paths is reported.
  const std::vector<std::vector<TestNode>> folders = {{{1, "/d", 3, true, -1, {2}}, {2, "/d/a.mp4", 3, false, 1, {}}},
                                                      {{2, "/d/a.mp4", 3, false, -1, {}}}};
  Result<ResourceList> list = decode_resource_list(test::resource_list_payload(folders, {}, {}));
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(validate(list.value()).empty());
}

}  // namespace
}  // namespace morvane_headset
