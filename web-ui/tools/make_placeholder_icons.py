#!/usr/bin/env python3
"""Renders the console's placeholder images into web-ui/images/.

Standard library only, so it runs anywhere Python 3 does. The output is
committed: the build embeds the PNG files and never runs this script.

Every icon is drawn with anti-aliased signed-distance shapes in straight
RGBA. The drawing is pure arithmetic on fixed inputs, so a run reproduces
the same pixels; the compressed bytes only depend on the zlib version.

Conventions of the dark console: most icons are a tinted tile with a light
glyph on it, each base icon with its own hue; the "-active" and "-hover"
variants use a brighter tile and a white glyph.

Usage: make_placeholder_icons.py [OUTPUT_DIR]   (default: ../images)
"""

import colorsys
import math
import struct
import sys
import zlib
from pathlib import Path

GLYPH = (0xF3, 0xF6, 0xFC, 255)
GLYPH_BRIGHT = (255, 255, 255, 255)
PAGE = (0x07, 0x14, 0x26, 255)
SURFACE = (0x18, 0x27, 0x3B, 255)
SOFT_SURFACE = (0x11, 0x1F, 0x32, 255)
LINE = (0x35, 0x49, 0x65, 255)
SOFT_TEXT = (0x84, 0x93, 0xAA, 255)
ACCENT = (0x21, 0x76, 0xFF, 255)
OK = (0x57, 0xD2, 0xA0, 255)
DANGER = (0xCF, 0x64, 0x71, 255)

ICON_SIZE = 48
LOGO_SIZE = 96
GUIDE_SIZE = (320, 200)


# --- Canvas -----------------------------------------------------------------


class Canvas:
  """Straight-alpha RGBA pixels; shapes are composited with "over"."""

  def __init__(self, width, height):
    self.width = width
    self.height = height
    self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(width * height)]

  def fill(self, sdf, colour, bbox=None):
    """Paints where the signed distance `sdf(x, y)` (pixels, negative
    inside) is below zero, with a one-pixel anti-aliased edge."""
    x0, y0, x1, y1 = bbox if bbox else (0, 0, self.width, self.height)
    x0, y0 = max(0, int(math.floor(x0)) - 1), max(0, int(math.floor(y0)) - 1)
    x1, y1 = min(self.width, int(math.ceil(x1)) + 1), min(self.height, int(math.ceil(y1)) + 1)
    cr, cg, cb, ca = (c / 255.0 for c in colour)
    for y in range(y0, y1):
      row = y * self.width
      for x in range(x0, x1):
        cover = min(1.0, max(0.0, 0.5 - sdf(x + 0.5, y + 0.5)))
        if cover <= 0.0:
          continue
        src_a = ca * cover
        dst = self.px[row + x]
        out_a = src_a + dst[3] * (1.0 - src_a)
        if out_a <= 0.0:
          continue
        keep = dst[3] * (1.0 - src_a)
        dst[0] = (cr * src_a + dst[0] * keep) / out_a
        dst[1] = (cg * src_a + dst[1] * keep) / out_a
        dst[2] = (cb * src_a + dst[2] * keep) / out_a
        dst[3] = out_a

  def rgba_rows(self):
    for y in range(self.height):
      row = bytearray()
      for x in range(self.width):
        row.extend(min(255, max(0, int(round(c * 255.0)))) for c in self.px[y * self.width + x])
      yield bytes(row)


# --- Signed distance shapes ---------------------------------------------------


def circle(cx, cy, r):
  return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, width):
  return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - width / 2


def ellipse(cx, cy, rx, ry):
  # Scaled circle: exact on the axes, close enough elsewhere for an edge.
  return lambda x, y: (math.hypot((x - cx) / rx, (y - cy) / ry) - 1.0) * min(rx, ry)


def rounded_rect(x0, y0, x1, y1, radius):
  cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
  hx, hy = (x1 - x0) / 2 - radius, (y1 - y0) / 2 - radius

  def sdf(x, y):
    qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius

  return sdf


def outline(shape, width):
  return lambda x, y: abs(shape(x, y)) - width / 2


def segment(ax, ay, bx, by, width):
  dx, dy = bx - ax, by - ay
  length2 = dx * dx + dy * dy

  def sdf(x, y):
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) - width / 2

  return sdf


def polyline(points, width):
  parts = [segment(*a, *b, width) for a, b in zip(points, points[1:])]
  return lambda x, y: min(p(x, y) for p in parts)


def polygon(points):
  """Convex polygon, either winding."""
  area = sum(ax * by - bx * ay for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]))
  sign = 1.0 if area > 0 else -1.0
  edges = []
  for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
    length = math.hypot(bx - ax, by - ay)
    # Outward normal of the edge for the polygon's winding.
    edges.append((ax, ay, sign * (by - ay) / length, -sign * (bx - ax) / length))
  return lambda x, y: max((x - ax) * nx + (y - ay) * ny for ax, ay, nx, ny in edges)


def arc(cx, cy, r, width, start, end):
  """Arc of radius r from angle `start` to `end` (radians, end > start,
  y pointing down so angles grow clockwise on screen), round caps."""
  caps = [(cx + r * math.cos(a), cy + r * math.sin(a)) for a in (start, end)]

  def sdf(x, y):
    angle = math.atan2(y - cy, x - cx)
    while angle < start:
      angle += 2 * math.pi
    if angle <= end:
      return abs(math.hypot(x - cx, y - cy) - r) - width / 2
    return min(math.hypot(x - px, y - py) for px, py in caps) - width / 2

  return sdf


def union(*shapes):
  return lambda x, y: min(s(x, y) for s in shapes)


# --- Colours ------------------------------------------------------------------


def tile_colour(hue, bright):
  # Bright variants: higher value and a little less saturation, so hover
  # and active states read as lit on the dark page.
  sat, val = (0.50, 0.98) if bright else (0.62, 0.62)
  r, g, b = colorsys.hsv_to_rgb(hue, sat, val)
  return (int(round(r * 255)), int(round(g * 255)), int(round(b * 255)), 255)


def brighten(colour, amount=0.35):
  return tuple(int(round(c + (255 - c) * amount)) for c in colour[:3]) + (colour[3],)


# --- Glyphs of the 48x48 icons --------------------------------------------------
# Each takes (canvas, tile colour, glyph colour) and draws on the tile.

STROKE = 4.0


def glyph_add(c, tile, ink):
  c.fill(union(segment(24, 14, 24, 34, STROKE), segment(14, 24, 34, 24, STROKE)), ink)


def glyph_arrow_down(c, tile, ink):
  c.fill(polygon([(14, 19), (34, 19), (24, 31)]), ink)


def glyph_check(c, tile, ink):
  c.fill(polyline([(14, 25), (21, 32), (34, 17)], STROKE), ink)


def glyph_cross(c, tile, ink):
  c.fill(union(segment(16, 16, 32, 32, STROKE), segment(32, 16, 16, 32, STROKE)), ink)


def glyph_chevron(c, tile, ink):
  c.fill(polyline([(20, 14), (30, 24), (20, 34)], STROKE), ink)


def glyph_trash(c, tile, ink):
  c.fill(union(segment(13, 15, 35, 15, 3.0), segment(21, 12, 27, 12, 3.0)), ink)
  c.fill(rounded_rect(16, 18, 32, 36, 3), ink)
  c.fill(union(segment(21, 22, 21, 32, 2.0), segment(27, 22, 27, 32, 2.0)), tile)


def glyph_warning(c, tile, ink):
  c.fill(polygon([(24, 9), (39, 36), (9, 36)]), ink)
  c.fill(union(segment(24, 18, 24, 27, 3.5), circle(24, 32, 2.0)), tile)


def glyph_headset(c, tile, ink):
  c.fill(rounded_rect(9, 16, 39, 33, 7), ink)
  c.fill(union(circle(17.5, 24.5, 4.5), circle(30.5, 24.5, 4.5)), tile)


def glyph_help(c, tile, ink):
  c.fill(ring(24, 24, 15, 3.0), ink)
  c.fill(union(arc(24, 20, 5, 3.5, math.pi, 2.5 * math.pi), segment(24, 25, 24, 27, 3.5), circle(24, 32, 2.2)), ink)


def glyph_tip(c, tile, ink):
  c.fill(ring(24, 24, 15, 3.0), ink)
  c.fill(union(circle(24, 16.5, 2.4), segment(24, 22, 24, 32, 3.5)), ink)


def glyph_globe(c, tile, ink):
  c.fill(ring(24, 24, 13, 3.0), ink)
  c.fill(outline(ellipse(24, 24, 6, 13), 2.5), ink)
  c.fill(union(segment(11, 24, 37, 24, 2.5), segment(14, 17, 34, 17, 2.0), segment(14, 31, 34, 31, 2.0)), ink)


def glyph_refresh(c, tile, ink):
  start, end = -math.pi / 2 + 0.7, 1.5 * math.pi - 0.15
  r = 11
  c.fill(arc(24, 24, r, STROKE, start, end), ink)
  # Arrow head at the start of the arc, pointing against the sweep.
  sx, sy = 24 + r * math.cos(start), 24 + r * math.sin(start)
  tx, ty = math.sin(start), -math.cos(start)  # reverse tangent
  nx, ny = math.cos(start), math.sin(start)  # radial
  c.fill(polygon([(sx + tx * 6, sy + ty * 6), (sx + nx * 6, sy + ny * 6), (sx - nx * 6, sy - ny * 6)]), ink)


def glyph_folder(c, tile, ink):
  c.fill(union(rounded_rect(11, 13, 23, 20, 2), rounded_rect(11, 17, 37, 35, 3)), ink)


def glyph_video(c, tile, ink):
  c.fill(rounded_rect(10, 14, 38, 34, 4), ink)
  c.fill(polygon([(21, 18.5), (21, 29.5), (30, 24)]), tile)


def glyph_gear(c, tile, ink):
  teeth = [
      segment(24 + 9 * math.cos(k * math.pi / 4), 24 + 9 * math.sin(k * math.pi / 4),
              24 + 14 * math.cos(k * math.pi / 4), 24 + 14 * math.sin(k * math.pi / 4), 5.5) for k in range(8)
  ]
  c.fill(union(circle(24, 24, 10.5), *teeth), ink)
  c.fill(circle(24, 24, 4.5), tile)


def glyph_eye(c, tile, ink):
  c.fill(ellipse(24, 24, 15, 9), ink)
  c.fill(circle(24, 24, 5.5), tile)
  c.fill(circle(24, 24, 2.2), ink)


def glyph_eye_off(c, tile, ink):
  glyph_eye(c, tile, ink)
  c.fill(segment(12, 36, 36, 12, 6.5), tile)
  c.fill(segment(12, 36, 36, 12, 3.0), ink)


# --- Whole images ----------------------------------------------------------------


def tile_icon(glyph, hue, bright, shape="square"):
  def draw():
    c = Canvas(ICON_SIZE, ICON_SIZE)
    tile = tile_colour(hue, bright)
    c.fill(circle(24, 24, 21) if shape == "circle" else rounded_rect(3, 3, 45, 45, 10), tile)
    glyph(c, tile, GLYPH_BRIGHT if bright else GLYPH)
    return c

  return draw


def checkbox(on):
  def draw():
    c = Canvas(ICON_SIZE, ICON_SIZE)
    box = rounded_rect(8, 8, 40, 40, 7)
    if on:
      c.fill(box, ACCENT)
      glyph_check(c, ACCENT, GLYPH_BRIGHT)
    else:
      c.fill(box, SOFT_SURFACE)
      c.fill(outline(box, 3.0), SOFT_TEXT)
    return c

  return draw


def toggle(on):
  def draw():
    c = Canvas(ICON_SIZE, ICON_SIZE)
    c.fill(segment(15, 24, 33, 24, 22), ACCENT if on else LINE)
    c.fill(circle(33 if on else 15, 24, 8), GLYPH_BRIGHT if on else SOFT_TEXT)
    return c

  return draw


def logo():
  c = Canvas(LOGO_SIZE, LOGO_SIZE)
  c.fill(circle(48, 48, 45), ACCENT)
  c.fill(ring(48, 48, 38, 2.5), brighten(ACCENT, 0.45))
  c.fill(polyline([(28, 66), (28, 32), (48, 53), (68, 32), (68, 66)], 8.0), GLYPH_BRIGHT)
  return c


def guide_page_1():
  """At home: PC/NAS and headset on the same router."""
  w, h = GUIDE_SIZE
  c = Canvas(w, h)
  c.fill(rounded_rect(0, 0, w, h, 16), SOFT_SURFACE)
  # Links first so the devices cover their ends.
  c.fill(union(segment(96, 100, 160, 100, 4), segment(160, 100, 230, 100, 4)), SOFT_TEXT)
  # PC/NAS: a cabinet with drive bays.
  c.fill(rounded_rect(36, 52, 96, 148, 8), SURFACE)
  c.fill(outline(rounded_rect(36, 52, 96, 148, 8), 2.5), LINE)
  for i in range(4):
    c.fill(rounded_rect(46, 64 + i * 20, 86, 76 + i * 20, 3), LINE)
    c.fill(circle(80, 70 + i * 20, 2.5), OK)
  # Router with two antennas.
  c.fill(union(segment(146, 70, 140, 52, 4), segment(174, 70, 180, 52, 4)), SOFT_TEXT)
  c.fill(rounded_rect(130, 72, 190, 112, 10), ACCENT)
  for i in range(3):
    c.fill(circle(148 + i * 12, 100, 3), GLYPH_BRIGHT)
  # Headset.
  c.fill(rounded_rect(228, 78, 290, 122, 18), OK)
  c.fill(union(circle(246, 100, 9), circle(272, 100, 9)), SOFT_SURFACE)
  c.fill(segment(40, 172, 280, 172, 3), LINE)
  return c


def guide_page_2():
  """Add: the add button and the list it fills."""
  w, h = GUIDE_SIZE
  c = Canvas(w, h)
  c.fill(rounded_rect(0, 0, w, h, 16), SOFT_SURFACE)
  c.fill(circle(78, 100, 36), ACCENT)
  c.fill(union(segment(78, 82, 78, 118, 7), segment(60, 100, 96, 100, 7)), GLYPH_BRIGHT)
  for i, colour in enumerate((OK, ACCENT, DANGER)):
    top = 48 + i * 38
    c.fill(rounded_rect(140, top, 292, top + 28, 7), SURFACE)
    c.fill(rounded_rect(148, top + 6, 164, top + 22, 4), colour)
    c.fill(segment(174, top + 14, 262 - i * 24, top + 14, 5), LINE)
  return c


# Hue index per base icon: consecutive steps of the golden angle keep
# neighbouring icons far apart on the colour wheel.
TILE_ICONS = [
    ("add", glyph_add, "square"),
    ("arrow-down", glyph_arrow_down, "circle"),
    ("chevron", glyph_chevron, "circle"),
    ("delete", glyph_trash, "square"),
    ("device-warning", glyph_warning, "square"),
    ("devices", glyph_headset, "square"),
    ("help", glyph_help, "circle"),
    ("ipv6", glyph_globe, "square"),
    ("refresh", glyph_refresh, "square"),
    ("resource-folder", glyph_folder, "square"),
    ("resource-refresh", glyph_refresh, "circle"),
    ("resource-video", glyph_video, "square"),
    ("settings", glyph_gear, "square"),
    ("settings-cancel", glyph_cross, "circle"),
    ("settings-confirm", glyph_check, "circle"),
    ("settings-eye", glyph_eye, "square"),
    ("settings-eye-off", glyph_eye_off, "square"),
    ("tip", glyph_tip, "circle"),
]

# Base icons that also come in a lit variant, and that variant's suffix.
LIT_VARIANTS = {
    "chevron": "-active",
    "delete": "-active",
    "devices": "-active",
    "help": "-active",
    "ipv6": "-active",
    "refresh": "-active",
    "resource-refresh": "-hover",
    "settings": "-active",
    "settings-cancel": "-hover",
    "settings-confirm": "-hover",
    "tip": "-active",
}


def all_images():
  images = {}
  for index, (base, glyph, shape) in enumerate(TILE_ICONS):
    hue = (index * 0.381966) % 1.0
    images[base + ".png"] = tile_icon(glyph, hue, False, shape)
    if base in LIT_VARIANTS:
      images[base + LIT_VARIANTS[base] + ".png"] = tile_icon(glyph, hue, True, shape)
  images["checkbox-off.png"] = checkbox(False)
  images["checkbox-on.png"] = checkbox(True)
  images["toggle-off.png"] = toggle(False)
  images["toggle-on.png"] = toggle(True)
  images["logo.png"] = logo
  images["empty-guide-page-1.png"] = guide_page_1
  images["empty-guide-page-2.png"] = guide_page_2
  return images


# --- PNG encoding ----------------------------------------------------------------


def png_chunk(kind, data):
  body = kind + data
  return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(canvas):
  # 8-bit RGBA, no interlace; every scan line with filter type 0 (none).
  header = struct.pack(">IIBBBBB", canvas.width, canvas.height, 8, 6, 0, 0, 0)
  raw = b"".join(b"\x00" + row for row in canvas.rgba_rows())
  return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(raw, 9)) +
          png_chunk(b"IEND", b""))


def main(argv):
  out_dir = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "images"
  out_dir.mkdir(parents=True, exist_ok=True)
  images = all_images()
  if len(images) != 36:
    raise SystemExit(f"expected 36 images, have {len(images)}")
  for name in sorted(images):
    data = encode_png(images[name]())
    (out_dir / name).write_bytes(data)
    print(f"{name}: {len(data)} bytes")


if __name__ == "__main__":
  main(sys.argv)
