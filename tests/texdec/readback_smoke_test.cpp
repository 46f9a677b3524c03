#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include "texdec/gl_readback.h"

// The reference itself must work before any comparison against it means anything.
TEST(GlReadback, DecodesAnAllZeroBc7BlockToTransparentBlack) {
  const std::uint8_t block[16] = {};
  std::vector<std::uint8_t> rgba;
  ASSERT_TRUE(testgl::decode_compressed(GL_COMPRESSED_RGBA_BPTC_UNORM, block, sizeof block, 4, 4, rgba));
  ASSERT_EQ(rgba.size(), 64u);
  for (std::uint8_t v : rgba) EXPECT_EQ(v, 0);
}
