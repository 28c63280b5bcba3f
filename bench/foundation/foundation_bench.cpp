// Costs of the two hot primitives every thread uses, each beside its plain reference measured in
// the same run: a channel-log line against an snprintf into a buffer, and a pooled packet against
// a plain new/delete of one.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "log/Logger.h"
#include "net/Packet.h"

namespace {

std::string g_logDir;  // removed at the end: a run writes a few hundred megabytes of lines

Logger& benchLogger() {
    static Logger* log = [] {
        char name[] = "/tmp/orvo-bench-log-XXXXXX";
        g_logDir = mkdtemp(name);
        auto* l = new Logger;
        l->open(g_logDir + "/Qlog", -1);  // files only; no console copy
        return l;
    }();
    return *log;
}

void BM_LoggerLog(benchmark::State& state) {
    Logger& log = benchLogger();
    int i = 0;
    for (auto _ : state) log.log(state.thread_index() + 1, "[User::recvProcess] line %d from %s", i++, "127.0.0.1");
    if (state.thread_index() == 0) log.flush();
}
BENCHMARK(BM_LoggerLog)->Threads(2)->UseRealTime();

void BM_SnprintfReference(benchmark::State& state) {
    char buf[4096];
    int i = 0;
    for (auto _ : state) {
        std::snprintf(buf, sizeof buf, "[User::recvProcess] line %d from %s", i++, "127.0.0.1");
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_SnprintfReference)->Threads(2)->UseRealTime();

// The same lines in bursts that fit the channel's ring (a quarter of its 512 slots), with the
// writer's work done between bursts, outside the timed part: what a hot path pays for a line when
// the writer keeps up, which is the producer's side of the hand-over alone. The flood above is
// bound instead by how fast one writer thread gets the lines into the files.
constexpr int kBurst = 128;

void BM_LoggerLogBurst(benchmark::State& state) {
    Logger& log = benchLogger();
    int i = 0;
    for (auto _ : state) {
        for (int j = 0; j < kBurst; ++j)
            log.log(state.thread_index() + 1, "[User::recvProcess] line %d from %s", i++, "127.0.0.1");
        state.PauseTiming();
        log.flush();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_LoggerLogBurst)->Threads(2);

void BM_SnprintfBurstReference(benchmark::State& state) {
    char buf[4096];
    int i = 0;
    for (auto _ : state) {
        for (int j = 0; j < kBurst; ++j) {
            std::snprintf(buf, sizeof buf, "[User::recvProcess] line %d from %s", i++, "127.0.0.1");
            benchmark::DoNotOptimize(buf);
        }
        state.PauseTiming();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_SnprintfBurstReference)->Threads(2);

void BM_PacketGetRelease(benchmark::State& state) {
    orvo::PacketManager& pool = orvo::PacketManager::GetInstance();
    if (state.thread_index() == 0) pool.fill(16);
    for (auto _ : state) {
        orvo::PacketPtr p = pool.getPacket();
        p->write8(2).write8(30).write32(1).write32(2);
        benchmark::DoNotOptimize(p.get());
    }
}
BENCHMARK(BM_PacketGetRelease)->Threads(1)->Threads(2)->UseRealTime();

// A plain heap packet must be zeroed to give the same guarantee as a pooled one.
struct PlainPacket {
    uint8_t data[orvo::Packet::kFrameSize];
};

void BM_PacketNewDeleteReference(benchmark::State& state) {
    for (auto _ : state) {
        auto* p = new PlainPacket();
        p->data[2] = 2;
        p->data[3] = 30;
        benchmark::DoNotOptimize(p);
        delete p;
    }
}
BENCHMARK(BM_PacketNewDeleteReference)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_logDir.empty()) {
        benchLogger().flush();
        std::error_code ignored;
        std::filesystem::remove_all(g_logDir, ignored);
    }
    return 0;
}
