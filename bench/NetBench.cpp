// Loopback throughput of the message buffer against a plain socket copy.
//
// Each case moves the same bytes (by default 1 GiB as 32 KiB messages, each
// behind a 4-byte length prefix) from one thread to another over 127.0.0.1:
// - PlainSocketCopy: send() of each framed message from a fixed buffer and
//   recv() into a 256 KiB buffer, no framing work: the physical limit here.
// - WrapperPlain: messages assembled in a CWSABUFWrapper and sent with
//   DoBlockingSend; received with the length-prefixed mode (256 KiB buffer,
//   left-over bytes kept between messages) and DoBlockingReceive.
// - WrapperPolled: the same through the polled (abortable) operations on
//   non-blocking sockets.
// The cases run interleaved in rounds (KORVO_NET_BENCH_ROUNDS, default 3);
// afterwards the best throughput of each case and its ratio to the plain copy
// of the same round are printed.
//
// Environment: KORVO_NET_BENCH_MIB (default 1024) sets the amount of data.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ByteIO.h"
#include "core/CCommandStatusControl.h"
#include "net/CWSABUFWrapper.h"
#include "net/SocketOps.h"
#include "platform/Socket.h"

using namespace common;

namespace {

constexpr uint32_t cuBodySize = 32 * 1024;
constexpr uint32_t cuReceiveBufferSize = 256 * 1024;

uint64_t TotalBytes() {
    const char* p = std::getenv("KORVO_NET_BENCH_MIB");
    uint64_t mib = p != nullptr ? std::strtoull(p, nullptr, 10) : 1024;
    return std::max<uint64_t>(mib, 1) << 20;
}

uint64_t MessageCount() { return TotalBytes() / cuBodySize; }

// A connected loopback pair: first the client side, then the accepted side.
std::pair<CSocket, CSocket> ConnectedPair(bool bNonBlocking) {
    uint16_t port = 0;
    const CIPAddrPort loopback = CIPAddrPort::FromOctets(127, 0, 0, 1, 0);
    CSocket listener(platform::ListenTcp(loopback.m_u32IPAddr, 0, 1, &port));
    if (!listener) throw std::runtime_error("listen failed");
    CCommandStatusControl control;
    CSocket client = DoBlockingConnect(CIPAddrPort(loopback.m_u32IPAddr, port), bNonBlocking ? &control : nullptr);
    CSocket server(platform::Accept(listener.Get(), nullptr, nullptr));
    if (!server) throw std::runtime_error("accept failed");
    if (bNonBlocking) platform::SetNonBlocking(server.Get(), true);
    return {std::move(client), std::move(server)};
}

// Processor time of the whole process (both threads), per case and round:
// on a busy machine it varies less than the elapsed time.
std::map<std::string, std::vector<double>> g_CpuSeconds;
double g_LastCpuSeconds = 0;

// Seconds of each case, one entry per round, in round order.
std::map<std::string, std::vector<double>> g_Seconds;

void Record(benchmark::State& state, const std::string& name, double seconds) {
    state.SetIterationTime(seconds);
    state.SetBytesProcessed(int64_t(MessageCount() * cuBodySize));
    g_Seconds[name].push_back(seconds);
    g_CpuSeconds[name].push_back(g_LastCpuSeconds);
    state.counters["cpu_s"] = g_LastCpuSeconds;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

template <typename Sender, typename Receiver>
double TimeTransfer(Sender sender, Receiver receiver) {
    auto start = std::chrono::steady_clock::now();
    std::clock_t cpuStart = std::clock();
    std::thread t(sender);
    receiver();
    t.join();
    g_LastCpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PlainSocketCopy(benchmark::State& state) {
    for (auto _ : state) {
        auto [client, server] = ConnectedPair(false);
        const uint64_t count = MessageCount();
        double seconds = TimeTransfer(
            [&, &client = client] {
                std::vector<uint8_t> message(4 + cuBodySize, 'p');
                StoreBE32(message.data(), cuBodySize);
                for (uint64_t i = 0; i < count; ++i) {
                    size_t done = 0;
                    while (done < message.size()) {
                        long r = platform::Send(client.Get(), message.data() + done, message.size() - done);
                        if (r <= 0) throw std::runtime_error("send failed");
                        done += size_t(r);
                    }
                }
            },
            [&, &server = server] {
                std::vector<uint8_t> buffer(cuReceiveBufferSize);
                uint64_t remaining = count * (4 + cuBodySize);
                while (remaining != 0) {
                    long r = platform::Receive(server.Get(), buffer.data(), std::min<uint64_t>(buffer.size(), remaining));
                    if (r <= 0) throw std::runtime_error("recv failed");
                    remaining -= uint64_t(r);
                }
            });
        Record(state, "PlainSocketCopy", seconds);
    }
}

void RunWrapper(benchmark::State& state, bool bPolled, const char* pszName) {
    for (auto _ : state) {
        auto [client, server] = ConnectedPair(bPolled);
        const uint64_t count = MessageCount();
        uint64_t checksum = 0;
        double seconds = TimeTransfer(
            [&, &client = client] {
                CCommandStatusControl control;
                CWSABUFWrapper w(4 + cuBodySize);
                std::vector<uint8_t> body(cuBodySize, 'w');
                for (uint64_t i = 0; i < count; ++i) {
                    body[0] = uint8_t(i);
                    w.AppendU32(cuBodySize);
                    w.Append(body.data(), cuBodySize);
                    DoBlockingSend(client, w, bPolled ? &control : nullptr);
                }
            },
            [&, &server = server] {
                CCommandStatusControl control;
                CWSABUFWrapper w(cuReceiveBufferSize);
                for (uint64_t i = 0; i < count; ++i) {
                    uint32_t len = w.PrepareToReceiveLengthPrefixedMsg();
                    if (len == 0) {
                        DoBlockingReceive(server, w, bPolled ? &control : nullptr);
                        len = w.GetSizeOfLengthPrefixedMsg();
                    }
                    checksum += w.ExtractGap(len)[0];
                    w.FinishedExtracting();
                }
            });
        uint64_t expected = 0;
        for (uint64_t i = 0; i < count; ++i) expected += uint8_t(i);
        if (checksum != expected) state.SkipWithError("messages arrived damaged or out of order");
        Record(state, pszName, seconds);
    }
}

void BM_WrapperPlain(benchmark::State& state) { RunWrapper(state, false, "WrapperPlain"); }
void BM_WrapperPolled(benchmark::State& state) { RunWrapper(state, true, "WrapperPolled"); }

}  // namespace

int main(int argc, char** argv) {
    // The cases run interleaved, one round after another, so that a change in
    // the machine's load hits all of them alike; the ratios compare runs of
    // the same round.
    const char* pRounds = std::getenv("KORVO_NET_BENCH_ROUNDS");
    const int rounds = std::max(1, pRounds != nullptr ? std::atoi(pRounds) : 3);
    for (int r = 0; r < rounds; ++r) {
        const std::string suffix = "/round:" + std::to_string(r);
        for (auto [name, fn] : {std::pair{"BM_PlainSocketCopy", &BM_PlainSocketCopy},
                                std::pair{"BM_WrapperPlain", &BM_WrapperPlain}, std::pair{"BM_WrapperPolled", &BM_WrapperPolled}})
            benchmark::RegisterBenchmark((name + suffix).c_str(), fn)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double mib = double(MessageCount()) * cuBodySize / (1 << 20);
    std::printf("\n%.0f MiB as %u-byte messages over 127.0.0.1, %d interleaved rounds:\n", mib, cuBodySize, rounds);
    const auto plain = g_Seconds.find("PlainSocketCopy");
    for (const auto& [name, seconds] : g_Seconds) {
        std::printf("  %-16s best %8.1f MiB/s", name.c_str(), mib / *std::min_element(seconds.begin(), seconds.end()));
        if (plain != g_Seconds.end() && name != plain->first && plain->second.size() == seconds.size()) {
            std::vector<double> ratios;
            for (size_t i = 0; i < seconds.size(); ++i) ratios.push_back(plain->second[i] / seconds[i]);
            std::printf("   ratio to plain copy: median %.2f (rounds:", Median(ratios));
            for (double q : ratios) std::printf(" %.2f", q);
            std::printf(")");
        }
        std::printf("\n");
    }
    std::printf("processor time of both threads per GiB (median over rounds):\n");
    const auto plainCpu = g_CpuSeconds.find("PlainSocketCopy");
    for (const auto& [name, cpu] : g_CpuSeconds) {
        std::printf("  %-16s %6.2f s/GiB", name.c_str(), Median(cpu) * 1024 / mib);
        if (plainCpu != g_CpuSeconds.end() && name != plainCpu->first)
            std::printf("   plain copy / this: %.2f", Median(plainCpu->second) / Median(cpu));
        std::printf("\n");
    }
    return 0;
}
