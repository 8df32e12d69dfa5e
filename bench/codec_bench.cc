// The record codec on large cluster states, beside the floors it sits on: zlib's own
// compress/decompress of the same JSON bytes and simdjson's parse of them. After the runs a
// table gives the codec's time as a multiple of each floor. Decoding fills a fresh record, as
// every caller does; destroying a decoded record is timed apart. Pass
// --benchmark_repetitions=5 on a shared machine: the table takes each fastest repetition.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/cluster_states.h"
#include "bench/times_table.h"
#include "pkg/korvel/kvclient/codec.h"

#ifdef KORVEL_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

namespace proto = korvel::proto;
namespace kvclient = korvel::kvclient;
using korvel::bench::MakeState;

struct Fixture {
  proto::ClusterState state;
  std::string json;    // the inflated stored form
  std::string stored;  // the compressed value
};

// Building happens on the first call for a size, before the caller's timed loop. The returned
// reference stays valid when another size is added, because std::map does not move its elements.
// The cache has no lock, which suits the single-threaded benchmarks here.
const Fixture& Get(int nodes, int resources) {
  static std::map<std::pair<int, int>, Fixture> cache;
  auto [it, fresh] = cache.try_emplace({nodes, resources});
  if (fresh) {
    it->second.state = MakeState(nodes, resources);
    it->second.json = kvclient::EncodeJSON(it->second.state).value();
    it->second.stored = kvclient::Marshal(it->second.state).value();
  }
  return it->second;
}

void Sized(benchmark::State& st, const Fixture& f) {
  // Counts JSON bytes even where the input is the compressed value, so the throughput of both
  // directions can be compared.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * f.json.size()));
  st.counters["json_bytes"] = static_cast<double>(f.json.size());
  st.counters["stored_bytes"] = static_cast<double>(f.stored.size());
}

void BM_Marshal(benchmark::State& st) {
  const Fixture& f = Get(st.range(0), st.range(1));
  for (auto _ : st) benchmark::DoNotOptimize(kvclient::Marshal(f.state));
  Sized(st, f);
}

void BM_ZlibCompress(benchmark::State& st) {
  const Fixture& f = Get(st.range(0), st.range(1));
  // compressBound gives the worst-case size, so compress2 cannot run out of room.
  std::string out(compressBound(f.json.size()), '\0');
  for (auto _ : st) {
    // len is the capacity going in and the compressed size coming out, so it must be reset for
    // each call.
    uLongf len = out.size();
    compress2(reinterpret_cast<Bytef*>(out.data()), &len,
              reinterpret_cast<const Bytef*>(f.json.data()), f.json.size(), 9);
    benchmark::DoNotOptimize(len);
  }
  Sized(st, f);
}

void BM_EncodeJSON(benchmark::State& st) {
  const Fixture& f = Get(st.range(0), st.range(1));
  for (auto _ : st) benchmark::DoNotOptimize(kvclient::EncodeJSON(f.state));
  Sized(st, f);
}

// Each iteration decodes into a fresh record; its destruction is not timed.
template <typename Decode>
void DecodeFresh(benchmark::State& st, const Fixture& f, Decode decode) {
  for (auto _ : st) {
    proto::ClusterState s;
    if (decode(s)) st.SkipWithError("decode failed");
    st.PauseTiming();
    s = {};
    st.ResumeTiming();
  }
  Sized(st, f);
}

void BM_Unmarshal(benchmark::State& st) {
  const Fixture& f = Get(st.range(0), st.range(1));
  DecodeFresh(st, f, [&](proto::ClusterState& s) { return kvclient::Unmarshal(f.stored, s); });
}

void BM_DestroyState(benchmark::State& st) {
  const Fixture& f = Get(st.range(0), st.range(1));
  for (auto _ : st) {
    st.PauseTiming();
    proto::ClusterState s;
    if (kvclient::Unmarshal(f.stored, s)) st.SkipWithError("decode failed");
    st.ResumeTiming();
    s = {};
  }
  Sized(st, f);
}

void BM_ZlibDecompress(benchmark::State& st) {
  const Fixture& f = Get(st.range(0), st.range(1));
  // uncompress needs room for the whole result, whose size is known here from the JSON.
  std::string out(f.json.size(), '\0');
  for (auto _ : st) {
    uLongf len = out.size();
    uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
               reinterpret_cast<const Bytef*>(f.stored.data()), f.stored.size());
    benchmark::DoNotOptimize(len);
  }
  Sized(st, f);
}

void BM_DecodeJSON(benchmark::State& st) {
  const Fixture& f = Get(st.range(0), st.range(1));
  DecodeFresh(st, f, [&](proto::ClusterState& s) { return kvclient::DecodeJSON(f.json, s); });
}

#ifdef KORVEL_BENCH_SIMDJSON
void BM_SimdjsonParse(benchmark::State& st) {
  const Fixture& f = Get(st.range(0), st.range(1));
  simdjson::padded_string padded(f.json);
  simdjson::dom::parser parser;
  for (auto _ : st) {
    auto doc = parser.parse(padded);
    if (doc.error()) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  Sized(st, f);
}
#endif

#define SIZES ->Args({64, 200})->Args({1024, 50})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Marshal) SIZES;
BENCHMARK(BM_EncodeJSON) SIZES;
BENCHMARK(BM_ZlibCompress) SIZES;
BENCHMARK(BM_Unmarshal) SIZES;
BENCHMARK(BM_DecodeJSON) SIZES;
BENCHMARK(BM_DestroyState) SIZES;
BENCHMARK(BM_ZlibDecompress) SIZES;
#ifdef KORVEL_BENCH_SIMDJSON
BENCHMARK(BM_SimdjsonParse) SIZES;
#endif

}  // namespace

int main(int argc, char** argv) {
  // After the runs: the codec's times as multiples of the floors.
  return korvel::bench::RunWithTable(argc, argv, [](const korvel::bench::Times& times) {
    std::printf("\ncodec time as a multiple of its floors\n");
    for (const char* size : {"64/200", "1024/50"}) {
      auto t = [&](const char* bm) {
        auto it = times.find(std::string(bm) + "/" + size);
        return it == times.end() ? 0.0 : it->second;
      };
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      std::printf("  %-8s Marshal/zlib compress %.2f  Unmarshal/zlib decompress %.2f", size,
                  ratio(t("BM_Marshal"), t("BM_ZlibCompress")),
                  ratio(t("BM_Unmarshal"), t("BM_ZlibDecompress")));
      if (t("BM_SimdjsonParse") > 0) {
        const double floor = t("BM_ZlibDecompress") + t("BM_SimdjsonParse");
        std::printf(
            "  DecodeJSON/simdjson %.2f  Unmarshal/(zlib+simdjson) %.2f"
            "  destroying the record/(zlib+simdjson) %.2f",
            ratio(t("BM_DecodeJSON"), t("BM_SimdjsonParse")), ratio(t("BM_Unmarshal"), floor),
            ratio(t("BM_DestroyState"), floor));
      }
      std::printf("\n");
    }
  });
}
