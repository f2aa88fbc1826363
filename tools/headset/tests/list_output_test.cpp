// The list command's two renderings of a resource list.
#include "cli/list_output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "morvane_headset/wire.h"
#include "support/frames.h"

namespace morvane_headset::cli {
namespace {

// On a decode failure the test records it and continues with an empty list, so the later checks
// fail instead of crashing.
ResourceList decode(const test::Bytes& payload) {
  Result<ResourceList> list = decode_resource_list(payload);
  EXPECT_TRUE(list.ok()) << list.error();
  return list.ok() ? list.value() : ResourceList{};
}

// One share holds a four-node tree, a second share is empty, and there is one URL and one FTP
// media server; node 4's path carries an escape sequence.
ResourceList sample() {
  return decode(test::resource_list_payload({{{1, "/v", 30, true, -1, {2, 3}},
                                              {2, "/v/a.mp4", 10, false, 1, {}},
                                              {3, "/v/s", 20, true, 1, {4}},
                                              {4, "/v/s/b\x1b[2J.mkv", 20, false, 3, {}}},
                                             {}},
                                            {"http://h/x"}, {{2, "ftp.local", "", "", 21, "", ""}}));
}

// Each level of depth adds two spaces, and the control byte in node 4's path is printed as ?.
TEST(ListText, IndentsByDepthAndNeutralisesControlCharacters) {
  std::ostringstream out;
  print_list_text(sample(), out);
  EXPECT_EQ(out.str(),
            "shares: 2\n"
            "share 1: 4 entries\n"
            "  [dir]  id 1  30 bytes  /v\n"
            "    [file] id 2  10 bytes  /v/a.mp4\n"
            "    [dir]  id 3  20 bytes  /v/s\n"
            "      [file] id 4  20 bytes  /v/s/b?[2J.mkv\n"
            "share 2: empty or missing\n"
            "urls: 1\n"
            "  http://h/x\n"
            "media servers: 1\n"
            "  FTP  port 21  text1 \"ftp.local\"  text2 \"\"  text3 \"\"  text4 \"\"  text5 \"\"\n");
}

TEST(ListJson, CarriesEveryFieldAndSurvivesBytesThatAreNotUtf8) {
  const ResourceList list =
      decode(test::resource_list_payload({{{5, "/bad\xff\x01name.mp4", 1, false, -1, {}}}}, {}, {}));
  std::ostringstream out;
  ASSERT_NO_THROW(print_list_json(list, out));
  EXPECT_NE(out.str().find("\"/bad\xef\xbf\xbd\\u0001name.mp4\""), std::string::npos) << out.str();

  const nlohmann::json json = list_to_json(sample());
  EXPECT_EQ(json["version"], 0x00100001);
  // Nodes keep the payload's order, so index 2 is id 3 and index 3 is id 4.
  const auto& nodes = json["folders"][0]["nodes"];
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_EQ(nodes[2]["id"], 3);
  EXPECT_EQ(nodes[2]["is_dir"], true);
  EXPECT_EQ(nodes[2]["child_ids"], nlohmann::json::array({4}));
  EXPECT_EQ(nodes[3]["ext"], "mkv");
  EXPECT_EQ(nodes[3]["mtime"], 43);
  // A share with no nodes still appears, with an empty nodes array.
  EXPECT_TRUE(json["folders"][1]["nodes"].empty());
  EXPECT_EQ(json["urls"], nlohmann::json::array({"http://h/x"}));
  EXPECT_EQ(json["media_servers"][0]["protocol_name"], "FTP");
  EXPECT_EQ(json["media_servers"][0]["port"], 21);
}

}  // namespace
}  // namespace morvane_headset::cli
