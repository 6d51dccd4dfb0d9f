// The gRPC response decoder on a flood of the smallest messages (a 5-byte prefix and a 2-byte
// payload): 2 MiB arriving in one read, and the same bytes in reads of 16 KiB, as an HTTP
// connection hands them over. The cost per read must grow with its messages, not with their square.

#include "realtime/transport/grpc_response_decoder.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t MESSAGE_BYTES = 7;

// As many whole 7-byte messages as `bytes` holds.
std::string small_messages(std::size_t bytes)
{
    std::string stream;
    stream.reserve(bytes);
    for (std::size_t n = 0; n + MESSAGE_BYTES <= bytes; n += MESSAGE_BYTES) {
        stream.append("\0\0\0\0\2", 5);
        stream += static_cast<char>('a' + n % 26);
        stream += 'z';
    }
    return stream;
}

// Arguments: the bytes of the flood, then the bytes of one read.
void BM_GrpcDecodeSmallMessages(benchmark::State& state)
{
    const std::string stream = small_messages(static_cast<std::size_t>(state.range(0)));
    const auto piece = static_cast<std::size_t>(state.range(1));
    const std::size_t messages = stream.size() / MESSAGE_BYTES;
    const std::vector<korvex::HttpHeader> head{{":status", "200"}, {"content-type", "application/grpc"}};
    for (auto _ : state) {
        korvex::GrpcResponseDecoder decoder;
        decoder.head(head);
        std::size_t taken = 0;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            decoder.data(std::string_view(stream).substr(at, std::min(piece, stream.size() - at)));
            while (true) {
                std::optional<korvex::ChannelRead> read = decoder.take();
                if (!read || !*read || !**read) {
                    break;
                }
                benchmark::DoNotOptimize(read);
                ++taken;
            }
        }
        if (taken != messages) {
            state.SkipWithError("messages lost");
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(messages));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_GrpcDecodeSmallMessages)
    ->Args({2 << 20, 2 << 20})
    ->Args({2 << 20, 16 << 10})
    ->ArgNames({"flood", "read"})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
