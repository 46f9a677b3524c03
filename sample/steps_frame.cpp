// The frame loop's picture: its layers, and the two canvases they are drawn
// on (the GPU's clears and draws, or the CPU's pixels).
#include "steps_frame.h"

#include <cstring>

#include "guest_nvdrv.h"
#include "sample_shaders.h"

namespace sample {

// Each held button lifts its channel from a dim base to 255. With none held the result is
// 0xFF603020: blue 96, green 48, red 32, alpha full.
u32 middle_colour(u64 buttons) {
  const u32 r = buttons & button_a ? 255 : 32, g = buttons & button_b ? 255 : 48, b = buttons & button_y ? 255 : 96;
  return 0xFF000000 | b << 16 | g << 8 | r;
}

// It tests the same buttons the opposite way round, so every channel differs from the middle's by
// at least 159 and the marker stays visible whatever is held. With A alone the marker is
// 0xFFFFFF00.
u32 marker_colour(u64 buttons) {
  const u32 r = buttons & button_a ? 0 : 255, g = buttons & button_b ? 0 : 255, b = buttons & button_y ? 0 : 255;
  return 0xFF000000 | b << 16 | g << 8 | r;
}

// The modulus is 1280 - 32 = 1248, a multiple of the step, so the largest x is 1244 and the marker
// never crosses the right edge. Frame 312 is back at 0.
u32 marker_x(u32 frame) { return frame * marker_step % (frame_width - marker_size); }

namespace {

// ---- The layers, back to front ----

void layer_bars(FrameCanvas& c, const FrameState&) {
  for (u32 k = 0; k < 8; k++) c.fill({k * bar_width, 0, bar_width, bars_end}, bar_colours[k]);
}

void layer_middle(FrameCanvas& c, const FrameState& s) {
  c.fill({0, bars_end, frame_width, middle_end - bars_end}, middle_colour(s.buttons));
}

void layer_bands(FrameCanvas& c, const FrameState&) {
  // The multiplication copies the level into red, green and blue: 160 gives 0xFFA0A0A0. The last
  // band starts at row 660 and ends with the frame at 720.
  for (u32 k = 0; k < 4; k++)
    c.fill({0, middle_end + k * grey_band_rows, frame_width, grey_band_rows}, 0xFF000000 | grey_levels[k] * 0x010101);
}

void layer_marker(FrameCanvas& c, const FrameState& s) {
  c.shade({marker_x(s.frame), marker_top, marker_size, marker_size}, marker_colour(s.buttons));
}

using FrameLayer = void (*)(FrameCanvas&, const FrameState&);
// The order matters, since later layers overwrite earlier ones: the marker has to follow the
// middle, and the panels the bands they lie over.
constexpr FrameLayer layers[] = {layer_bars, layer_middle, layer_bands, layer_marker, layer_textures};

// Method words are integers, so a float travels as its bit pattern: 1.0f becomes 0x3F800000.
u32 float_bits(float f) {
  u32 u;
  std::memcpy(&u, &f, 4);
  return u;
}
// Channel 0 is red in the low byte, and 255 maps to exactly 1.0.
float channel(u32 rgba, u32 c) { return static_cast<float>((rgba >> (8 * c)) & 0xFF) / 255.0f; }

// ---- The GPU canvas ----

// Inside the GPU data: the two programs, the quad, the textured quad and
// its programs, then per frame parity eight constant banks of 256 bytes, one
// per shaded or textured rectangle.
constexpr u32 vertex_offset = 0, fragment_offset = 0x400, quad_offset = 0x1000, banks_offset = 0x2000;
// Two parities of eight banks take 0x1000 bytes from 0x2000, which ends exactly at
// frame_gpu_data_size. More or larger banks need that size raised too.
constexpr u32 bank_size = 0x100, banks_per_frame = 8;
// Each vertex: the position, then (u, v) and the cube direction's x and y.
constexpr u32 textured_quad_offset = 0x1040, textured_stride = 24;
constexpr float textured_quad[4 * 6] = {-1, -1, 0, 0, -1, -1.5f, 1, -1, 1, 0, 1, -1.5f,
                                        1,  1,  1, 1, 1, 1.5f,   -1, 1, 0, 1, -1, 1.5f};
constexpr u32 textured_vertex_offset = 0x1100, texture_program_offsets[3] = {0x1200, 0x1300, 0x1400};
constexpr u32 program_room = 0x100;
// The quad's 96 bytes must end before the vertex program at 0x1100, and each program must fit its
// 0x100 slot, or one copy would overwrite the next one's start.
static_assert(sizeof textured_quad <= textured_vertex_offset - textured_quad_offset);
static_assert(sizeof colour_vertex_program_words <= program_room && sizeof texture_2d_program_words <= program_room &&
              sizeof texture_3d_program_words <= program_room && sizeof texture_cube_program_words <= program_room);
constexpr u32 position_attribute = 0x04u << 21 | 7u << 27;                     // two floats at 0
constexpr u32 texcoord_attribute = 0x01u << 21 | 7u << 27 | 8u << 7;          // four floats at 8
// The texture bank: word 0 holds the handle, header index | sampler << 20.
constexpr u32 texture_bank = 2;
// Kept outside the canvas so that it can still be read once the canvas is gone; building the next
// GpuCanvas resets it.
u32 textured_count = 0;

// Colour target 0: RGBA8, block-linear, one layer.
void render_target(Methods& m, u64 va, u32 width, u32 height, u32 block_height) {
  m.set(0, 0x200, {hi(va), lo(va), width, height, 0xD5, block_height << 4, 1});
}

// Writes commands and leaves out state changes that are already in effect. Its fields mirror what
// the command stream has set so far, so it must be built after frame_gpu_commands has bound the
// frame's target and the shaded quad's programs and stream.
class GpuCanvas final : public FrameCanvas {
 public:
  GpuCanvas(Methods& m, const FrameGpuData& data, u64 target_va, u32 frame)
      : m_(m), data_(data), target_va_(target_va), target_(target_va), parity_(frame % 2) {
    textured_count = 0;
  }

  void fill(FrameRect r, u32 rgba) override {
    to_frame();
    clear(r, rgba);
  }

  // The rectangle is in the target's own coordinates. The target stays bound afterwards, and the
  // next drawing into the frame switches back through to_frame. Only addresses are compared, so
  // two targets at one offset must have the same shape.
  void fill_target(const FrameTarget& t, FrameRect r, u32 rgba) override {
    if (!data_.textures_va) return;
    const u64 va = data_.textures_va + t.offset;
    if (target_ != va) {
      render_target(m_, va, t.width, t.height, t.block_height);
      target_ = va;
    }
    clear(r, rgba);
  }

  // The unit quad, placed by the viewport transform.
  void shade(FrameRect r, u32 rgba) override {
    // The bank is taken before any command is written, so a rectangle without one leaves the
    // stream untouched.
    const u32 offset = next_bank();
    if (!offset) return;
    to_frame();
    use_programs(false);
    const float colour[4] = {channel(rgba, 0), channel(rgba, 1), channel(rgba, 2), channel(rgba, 3)};
    // The CPU stores the colour now, but the GPU reads it when the commands run. Reusing a bank
    // within the frame would give earlier rectangles the later colour.
    std::memcpy(guest(m_.ctx, data_.address + offset), colour, sizeof colour);
    bind_bank(offset, 1);
    quad(r);
  }

  void textured(FrameRect r, const FrameTexture& t, const FrameState&) override {
    if (!data_.textures_va) return;
    const u32 offset = next_bank();
    if (!offset) return;
    to_frame();
    use_programs(true);
    const u32 handle = t.tic | t.tsc << 20;
    std::memcpy(guest(m_.ctx, data_.address + offset), &handle, 4);
    bind_bank(offset, texture_bank);
    m_.set(0, 0x982, {texture_bank});
    // The fragment program is set for every textured rectangle, as the sampler can change between
    // two of them while use_programs returns early.
    m_.set(0, 0x850, {1, texture_program_offsets[static_cast<u32>(t.sampler)]});
    quad(r);
    textured_count++;
  }

 private:
  void clear(FrameRect r, u32 rgba) {
    m_.set(0, 0x360, {float_bits(channel(rgba, 0)), float_bits(channel(rgba, 1)), float_bits(channel(rgba, 2)),
                      float_bits(channel(rgba, 3))});
    // Each word holds the start in its low half and the exclusive end in its high half: x 160 with
    // width 160 gives 0x014000A0.
    m_.set(0, 0x35B, {r.x | (r.x + r.w) << 16, r.y | (r.y + r.h) << 16});
    m_.set(0, 0x674, {0x3C});  // red, green, blue and alpha of target 0
  }

  // The offset of the next free bank in the GPU data, 0 when all are taken.
  u32 next_bank() {
    if (bank_ == banks_per_frame) return 0;
    // Parity 1 with two banks taken gives 0x2000 + (8 + 2) * 0x100 = 0x2A00. No bank lies at
    // offset 0, which leaves 0 free to mean none.
    return banks_offset + (parity_ * banks_per_frame + bank_++) * bank_size;
  }
  void bind_bank(u32 offset, u32 index) {
    const u64 bank = data_.va + offset;
    // The bank's size and address are selected first, because the bind that follows attaches the
    // selected bank to the index.
    m_.set(0, 0x8E0, {bank_size, hi(bank), lo(bank)});
    m_.set(0, 0x924, {1 | index << 4});  // fragment stage
  }
  void to_frame() {
    if (target_ == target_va_) return;
    render_target(m_, target_va_, frame_width, frame_height, frame_bhl);
    target_ = target_va_;
  }
  // The shaded quad's programs and stream, or the textured one's.
  void use_programs(bool textured) {
    // Switches the vertex program, attributes and stream together, as the two quads differ in
    // stride and layout. For the textured quad the fragment program is left to the caller.
    if (textured == textured_) return;
    textured_ = textured;
    const u64 quad = data_.va + (textured ? textured_quad_offset : quad_offset);
    const u32 bytes = textured ? sizeof textured_quad : 32;
    m_.set(0, 0x810, {1, textured ? textured_vertex_offset : vertex_offset});
    if (!textured) m_.set(0, 0x850, {1, fragment_offset});
    m_.set(0, 0x458, {position_attribute, textured ? texcoord_attribute : 0});
    m_.set(0, 0x700, {(textured ? textured_stride : 8) | 1u << 12, hi(quad), lo(quad)});
    // The limit is the address of the stream's last byte, hence the - 1.
    m_.set(0, 0x7C0, {hi(quad + bytes - 1), lo(quad + bytes - 1)});
  }
  void quad(FrameRect r) {
    // The quad's corners are at -1 and 1, so the viewport scales by half the size and moves to the
    // centre: x 100 with width 32 scales by 16 around 116 and covers 100 to 132.
    const float sx = static_cast<float>(r.w) / 2, sy = static_cast<float>(r.h) / 2;
    m_.set(0, 0x280, {float_bits(sx), float_bits(sy), float_bits(0.5f), float_bits(static_cast<float>(r.x) + sx),
                      float_bits(static_cast<float>(r.y) + sy), float_bits(0.5f)});
    m_.set(0, 0x586, {7});  // quads
    m_.set(0, 0x35D, {0, 4});
    m_.set(0, 0x585, {0});
  }

  Methods& m_;
  const FrameGpuData& data_;
  u64 target_va_, target_;
  u32 parity_, bank_ = 0;
  // False matches the programs bound before the canvas is built; another start value would make
  // the first switch go missing.
  bool textured_ = false;
};

// ---- The CPU canvas ----

class CpuCanvas final : public FrameCanvas {
 public:
  void fill(FrameRect r, u32 rgba) override {
    // Clipping the ends keeps the writes inside the array; a rectangle that starts past an edge
    // draws nothing.
    const u32 x_end = r.x + r.w < frame_width ? r.x + r.w : frame_width;
    const u32 y_end = r.y + r.h < frame_height ? r.y + r.h : frame_height;
    for (u32 y = r.y; y < y_end; y++)
      for (u32 x = r.x; x < x_end; x++) pixels[y * frame_width + x] = rgba;
  }
  void shade(FrameRect r, u32 rgba) override { fill(r, rgba); }
  void textured(FrameRect r, const FrameTexture& t, const FrameState& s) override {
    for (u32 y = 0; y < r.h && r.y + y < frame_height; y++)
      for (u32 x = 0; x < r.w && r.x + x < frame_width; x++)
      {
        pixels[(r.y + y) * frame_width + r.x + x] = t.colour(x, y, r, s);
        // Written for every pixel, false when the texture has no such test, so a flag from an
        // earlier picture does not survive here.
        loose[(r.y + y) * frame_width + r.x + x] = t.loose && t.loose(x, y, r);
      }
  }
  void fill_target(const FrameTarget&, FrameRect, u32) override {}

  // Four pixels lie side by side in a GOB's 16-byte pieces.
  void write_to(u8* surface) const {
    // block_linear takes x in bytes, so pixel 4 is byte 16. The width is a multiple of four and
    // leaves no remainder.
    for (u32 y = 0; y < frame_height; y++)
      for (u32 x = 0; x < frame_width; x += 4)
        std::memcpy(surface + block_linear(4 * x, y, frame_pitch, frame_bhl), pixels + y * frame_width + x, 16);
  }
  // Loose pixels count as matching whatever they hold, so a perfect frame gives 1280 * 720 =
  // 921600.
  u32 matching(const u8* surface) const {
    u32 n = 0;
    for (u32 y = 0; y < frame_height; y++)
      for (u32 x = 0; x < frame_width; x++) {
        u32 v;
        std::memcpy(&v, surface + block_linear(4 * x, y, frame_pitch, frame_bhl), 4);
        n += v == pixels[y * frame_width + x] || loose[y * frame_width + x];
      }
    return n;
  }

  // Static because the two arrays take about 4.4 MiB, too much for a stack. All CPU canvases share
  // them, so only one may be in use at a time.
  static u32 pixels[frame_width * frame_height];
  static bool loose[frame_width * frame_height];
};
u32 CpuCanvas::pixels[frame_width * frame_height];
bool CpuCanvas::loose[frame_width * frame_height];

}  // namespace

void draw_picture(FrameCanvas& canvas, const FrameState& state) {
  for (FrameLayer layer : layers) layer(canvas, state);
}

void draw_frame_cpu(GuestContext* ctx, u64 address, const FrameState& state) {
  CpuCanvas canvas;
  draw_picture(canvas, state);
  canvas.write_to(guest(ctx, address));
}

// Draws the expected picture afresh, so the state must be the one the frame was drawn with.
u32 frame_matching_pixels(GuestContext* ctx, u64 address, const FrameState& state) {
  CpuCanvas canvas;
  draw_picture(canvas, state);
  return canvas.matching(guest(ctx, address));
}

// The count is both the write position and the total to submit. There is no bound here: the caller
// provides the room.
void Methods::word(u32 w) { std::memcpy(guest(ctx, at + 4 * count++), &w, 4); }
void Methods::set(u32 sub, u32 method, std::initializer_list<u32> values) {
  // The header announces how many values follow, and they go to consecutive methods from the given
  // one: seven values take eight words.
  word(method_header(1, sub, method, static_cast<u32>(values.size())));
  for (u32 v : values) word(v);
}

// The constant banks are not filled here; the canvas writes them as it draws each frame.
void frame_gpu_data_write(GuestContext* ctx, const FrameGpuData& data) {
  std::memcpy(guest(ctx, data.address + vertex_offset), vertex_program_words, sizeof vertex_program_words);
  std::memcpy(guest(ctx, data.address + fragment_offset), bank_colour_program_words, sizeof bank_colour_program_words);
  const float quad[8] = {-1, -1, 1, -1, 1, 1, -1, 1};
  std::memcpy(guest(ctx, data.address + quad_offset), quad, sizeof quad);
  std::memcpy(guest(ctx, data.address + textured_quad_offset), textured_quad, sizeof textured_quad);
  std::memcpy(guest(ctx, data.address + textured_vertex_offset), colour_vertex_program_words,
              sizeof colour_vertex_program_words);
  const u32* programs[3] = {texture_2d_program_words, texture_3d_program_words, texture_cube_program_words};
  // The sizes are listed separately because the pointers above no longer carry their arrays'
  // lengths.
  const u32 sizes[3] = {sizeof texture_2d_program_words, sizeof texture_3d_program_words,
                        sizeof texture_cube_program_words};
  for (u32 i = 0; i < 3; i++) std::memcpy(guest(ctx, data.address + texture_program_offsets[i]), programs[i], sizes[i]);
}

u32 frame_textured_drawn() { return textured_count; }

void frame_gpu_commands(Methods& m, const FrameGpuData& data, u64 target_va, const FrameState& state) {
  m.set(0, 0, {0xB197});
  // Render enable: both predicates always true.
  m.set(0, 0x4E, {1});
  m.set(0, 0x556, {1});
  render_target(m, target_va, frame_width, frame_height, frame_bhl);
  m.set(0, 0x487, {1});
  m.set(0, 0x43E, {0x10});  // clears keep to their clear rectangles
  // Program offsets given later count from this address.
  m.set(0, 0x582, {hi(data.va), lo(data.va)});
  m.set(0, 0x810, {1, vertex_offset});
  m.set(0, 0x850, {1, fragment_offset});
  m.set(0, 0x680, {0x1111});
  m.set(0, 0x458, {position_attribute, 0});  // attribute 0: two floats from stream 0
  const u64 quad = data.va + quad_offset;
  m.set(0, 0x700, {8 | 1u << 12, hi(quad), lo(quad)});
  m.set(0, 0x7C0, {hi(quad + 31), lo(quad + 31)});
  // Without texture memory the pools stay unbound and the canvas skips textured rectangles and
  // their targets; the other layers still draw.
  if (data.textures_va) {
    frame_textures_write(m.ctx, data.textures_address, data.textures_va, state.frame);
    const u64 tic = data.textures_va + frame_tic_pool, tsc = data.textures_va + frame_tsc_pool;
    // The pools take their highest index, not their count: one sampler gives 0, eight headers give
    // 7.
    m.set(0, 0x557, {hi(tsc), lo(tsc), frame_tsc_count - 1});
    m.set(0, 0x55D, {hi(tic), lo(tic), frame_tic_count - 1});
  }
  GpuCanvas canvas(m, data, target_va, state.frame);
  draw_picture(canvas, state);
}

void frame_gpu_copy_out(Methods& m, u64 target_va, u64 pitch_va) {
  m.set(4, 0, {0xB0B5});
  // Both pitches are 64 bytes, while the line length of 16 counts pixels, which the remap makes
  // four bytes each.
  m.set(4, 0x100, {hi(target_va), lo(target_va), hi(pitch_va), lo(pitch_va), 16 * 4, 16 * 4, 16, 8});
  m.set(4, 0x1C2, {3u << 16});
  m.set(4, 0x1CA, {frame_bhl << 4, frame_width, frame_height, 1, 0, 0});
  // This write starts the copy, so everything it uses has to be set before it.
  m.set(4, 0xC0, {1u << 8 | 1u << 9 | 1u << 10});  // pitch destination, lines, remap
}

}  // namespace sample
