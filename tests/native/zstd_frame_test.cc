// The envelope's zstd frames, compressed from the input where it lies with
// the output taken in pieces, must be byte for byte the frames of the
// one-shot ZSTD_compress2: texts and noise, sizes around zstd's block size
// and inputs long enough to wrap a streaming window, at fast, default and
// strong levels.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/envelope_codec.h"

namespace nimbet::codec {
namespace {

std::string OneShot(std::string_view bytes, int level) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(cctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// JSON-like text: words from a small vocabulary, so matches are everywhere
// and their choice depends on the whole history.
std::string Text(std::size_t size, unsigned seed) {
  static constexpr std::string_view kWords[] = {
      "{\"role\":\"user\",", "\"content\":\"", "the ", "model ", "answer ", "tool_call ",
      "42, ", "\\n", "}", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog "};
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) out += kWords[rng() % std::size(kWords)];
  out.resize(size);
  return out;
}

std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

TEST(ZstdFrame, SameBytesAsTheOneShotCall) {
  constexpr std::size_t kBlock = ZSTD_BLOCKSIZE_MAX;
  struct Case {
    std::string input;
    std::vector<int> levels;
  };
  const Case cases[] = {
      {"", {1, 3, 19}},
      {"x", {1, 3, 19}},
      {Text(kBlock - 1, 1), {-5, 1, 3, 19}},
      {Text(kBlock, 2), {-5, 1, 3, 19}},
      {Text(kBlock + 1, 3), {-5, 1, 3, 19}},
      {Text(2 * kBlock, 4), {1, 3, 9}},
      {Text(3 << 20, 5), {-5, 1, 2, 3, 6}},  // past the window, several times
      {Text(1 << 20, 6) + Noise(1 << 20, 7) + Text(1 << 20, 8), {1, 3}},
      {Noise(1 << 20, 9), {1, 3}},
  };
  for (const Case& c : cases) {
    for (int level : c.levels) {
      auto frame = ZstdCompress(c.input, level);
      ASSERT_TRUE(frame.has_value()) << frame.error().message;
      const std::string joined = frame->Joined();
      EXPECT_EQ(joined.size(), frame->size());
      EXPECT_TRUE(joined == OneShot(c.input, level))
          << "size " << c.input.size() << " level " << level;
      auto back = ZstdDecompressAll(joined);
      ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(*back == c.input);
    }
  }
}

TEST(ZstdFrame, LargeFramesComeInSeveralPieces) {
  const std::string input = Noise(3 << 20, 10);
  auto frame = ZstdCompress(input, 1);
  ASSERT_TRUE(frame.has_value());
  EXPECT_GT(frame->pieces.size(), 4u);
  std::string copied(frame->size(), '\0');
  frame->CopyTo(copied.data());
  EXPECT_TRUE(copied == OneShot(input, 1));
}

}  // namespace
}  // namespace nimbet::codec
