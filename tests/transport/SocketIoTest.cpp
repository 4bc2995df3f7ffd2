#include "transport/SocketIo.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ConnectionSetup.h"

namespace {

using PLX::sockio::deliverBlocks;
using PLX::sockio::kBlockSize;

// Every byte read reaches the text, zero bytes too, with or without a listener.
TEST(SocketIoTest, DeliverBlocksKeepsZeroBytesAnywhere) {
    const std::size_t n = 200 * kBlockSize + 100;  // several spans of the no-listener path
    const std::vector<std::vector<std::size_t>> zeroSets = {
        {},
        {0},
        {n - 1},
        {kBlockSize - 1, kBlockSize},
        {64 * kBlockSize - 1},
        {64 * kBlockSize},
        {64 * kBlockSize + 1, 130 * kBlockSize + 7},
        {3, 4, 5, 199 * kBlockSize + 50},
    };
    for (std::size_t i = 0; i < zeroSets.size(); ++i) {
        std::string data(n, 'd');
        for (std::size_t k = 0; k < data.size(); ++k) {
            data[k] = static_cast<char>('a' + k % 26);
        }
        for (std::size_t z : zeroSets[i]) {
            data[z] = '\0';
        }
        const std::string& expected = data;

        std::string plain = "pre:";
        deliverBlocks(data.data(), data.size(), plain, nullptr);
        EXPECT_EQ(plain, "pre:" + expected) << "case " << i;

        std::string listened = "pre:";
        plxtest::Blocks blocks;
        deliverBlocks(data.data(), data.size(), listened, &blocks);
        EXPECT_EQ(listened, "pre:" + expected) << "case " << i;
        ASSERT_EQ(blocks.list.size(), (n + kBlockSize - 1) / kBlockSize) << "case " << i;
        std::string joined;
        for (const std::string& b : blocks.list) {
            joined += b;
        }
        EXPECT_EQ(joined, data) << "case " << i;  // every byte reaches the listener
    }
}

}  // namespace
