// Micro-benchmark of the reply encoder (Append_json_string) in bytes a second,
// on texts as a discussion holds them: mostly ASCII with multi-byte words,
// markup and ampersands, line breaks and tabs, now and then a control or an
// invalid byte; and on the two extremes, plain ASCII and Korean text.
//   cmake -S . -B build -DWIKI_BENCHMARKS=ON && cmake --build build --target micro_bench
//   build/micro_bench --benchmark_filter=Encode
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "json/reply.h"

namespace {

constexpr std::size_t kTextBytes = 64 * 1024;

// Pieces repeated in a fixed order until the text is long enough.
std::string Text_of(std::initializer_list<std::string_view> pieces) {
  std::string text;
  while (text.size() < kTextBytes) {
    for (const std::string_view piece : pieces) text += piece;
  }
  return text;
}

std::string Mixed_text() {
  return Text_of({
      "Post 17: the compost heap needs turning every week, ",
      "<b>not</b> every day & never in the rain. ",
      "\xEC\x9C\x84\xED\x82\xA4 \xEB\xAC\xB8\xEC\x84\x9C ",  // Korean words
      "caf\xC3\xA9 na\xC3\xAFve \xE2\x80\x94 ",
      "\"quoted\" text with a back\\slash\n",
      "\tindented line with an escape byte \x1B and a stray \xFF byte\r\n",
      "https://example.org/w/Some_page?action=edit&section=2 ",
      "\xF0\x9F\x8C\xB1 sprout, ",
  });
}

void Encode(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    Append_json_string(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EncodeMixedText(benchmark::State& state) { Encode(state, Mixed_text()); }
BENCHMARK(BM_EncodeMixedText);

void BM_EncodeAsciiText(benchmark::State& state) {
  Encode(state, Text_of({"Plain words of an ordinary post, with no markup at all. "}));
}
BENCHMARK(BM_EncodeAsciiText);

void BM_EncodeKoreanText(benchmark::State& state) {
  Encode(state, Text_of({"\xEC\x9C\x84\xED\x82\xA4\xEB\xAC\xB8\xEC\x84\x9C\xEB\x8A\x94 "}));
}
BENCHMARK(BM_EncodeKoreanText);

}  // namespace
