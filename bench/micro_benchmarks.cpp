// Micro-benchmarks of the conversion's stages on a realistic project, so
// that a regression in one of them shows. Run: build/<preset>/bench/micro_benchmarks
#include <benchmark/benchmark.h>

#include <string>

#include "app/plan.h"
#include "projectfile/projectfile.h"
#include "rewrite/binding.h"
#include "rewrite/qualify.h"

namespace lstconvert {
namespace {

// A project of about 200 KB with 200 field names, a filter and nine sums.
std::string RealisticProject() {
  std::string fields, text = "[Project]\r\n  Version=21\r\n  TableID=\r\n  Source=[Table:]\r\n";
  // The first name gets no separator, so the list reads Field0;Field1;…;Field199.
  for (int i = 0; i < 200; ++i) fields += (i ? ";Field" : "Field") + std::to_string(i);
  // The filter spells field names in mixed case (FIELD7, field42) beside exact ones.
  text += "  Fields=" + fields + "\r\n  Filter=Field1>0 AND FIELD7<>\"\" AND field42<Field199\r\n";
  for (int sum = 1; sum <= 9; ++sum) {
    // Sum n multiplies Field(11n) by Field3: Sum9 gives Field99*Field3, so every name stays within
    // Field0 to Field199.
    text += "  Sum" + std::to_string(sum) + "=Field" + std::to_string(sum * 11) + "*Field3\r\n";
  }
  while (text.size() < 200000) text += "  Object=Text \"Field12\" at 100,200 font Arial;9\r\n";
  return text;
}

// Widens each byte to a little-endian UTF-16 unit after the FF FE byte order mark, which is only
// right for ASCII text such as RealisticProject's.
std::string Utf16(const std::string& text) {
  std::string bytes = "\xFF\xFE";
  for (const char c : text) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

void DecodeEightBit(benchmark::State& state) {
  const std::string bytes = RealisticProject();
  for (auto _ : state) benchmark::DoNotOptimize(DecodeProjectFile(bytes));
  // Throughput counts input bytes, so the UTF-16 benchmark reports about twice the bytes for the
  // same text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeEightBit);

void DecodeUtf16(benchmark::State& state) {
  const std::string bytes = Utf16(RealisticProject());
  for (auto _ : state) benchmark::DoNotOptimize(DecodeProjectFile(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeUtf16);

// The whole plan of a conversion, read bytes to pieces, in both encodings.
void PlanBoth(benchmark::State& state) {
  // Arg(0) plans the eight-bit text and Arg(1) its UTF-16 form.
  const std::string bytes = state.range(0) ? Utf16(RealisticProject()) : RealisticProject();
  for (auto _ : state) benchmark::DoNotOptimize(PlanConversion(bytes, u"/p.lst"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(PlanBoth)->Arg(0)->Arg(1);

void TableBinding(benchmark::State& state) {
  const ProjectText text = DecodeProjectFile(RealisticProject());
  for (auto _ : state) {
    // Each iteration copies the decoded lines, so every replacement starts from unchanged text;
    // the copy is timed with it.
    Lines lines = text.lines;
    ReplaceInFirstKeyLine(lines, u"TableID=", u"TableID=Partlist");
    ReplaceInFirstKeyLine(lines, u"[Table:]", u"[Table:Partlist]");
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(TableBinding);

void Qualification(benchmark::State& state) {
  const ProjectText text = DecodeProjectFile(RealisticProject());
  for (auto _ : state) {
    Lines lines = text.lines;
    // Every definition key is qualified in turn on the same copy.
    for (const auto key : kDefinitionKeys) QualifyFieldReferences(lines, key);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(Qualification);

}  // namespace
}  // namespace lstconvert

BENCHMARK_MAIN();
