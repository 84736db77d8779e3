/*
 * Tests that HeaderList refuses any line holding CR, LF or NUL, or a bad name, and leaves the
 * lines already added as they were.
 */
#include "net/HeaderList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Walks the libcurl list from its head and collects each line's text, in order.
std::vector<std::string> Lines(const net::HeaderList& list) {
    std::vector<std::string> lines;
    for (const curl_slist* line = list.get(); line != nullptr; line = line->next)
        lines.emplace_back(line->data);
    return lines;
}

struct Refused {
    std::string name;
    std::string value;
};

// A value from a peer or a host record must not be able to add a header or a request of its own.
TEST(HeaderList, RefusesLinesThatWouldInjectAndKeepsTheRest) {
    net::HeaderList list;
    ASSERT_TRUE(list.Append("User-Agent", "Kestrel/1.0"));
    // Each case hides a line break or NUL in the value or the name, or uses a name that is empty
    // or holds ':'. "X-A: 1\r\nX-B" fails on both counts.
    const std::vector<Refused> refused = {
        {"x-ocn", "7\r\nX-Admin: 1"},
        {"x-ocn", "7\nX-Admin: 1"},
        {"x-ocn", "7\rX-Admin: 1"},
        {"x-ocn", std::string("7\0X-Admin: 1", 12)},
        {"X-A\r\nX-B", "1"},
        {"X-A: 1\r\nX-B", "1"},
        {"Bad:Name", "1"},
        {"", "1"},
    };
    for (const Refused& r : refused) EXPECT_FALSE(list.Append(r.name, r.value)) << r.name << "|" << r.value;
    EXPECT_FALSE(list.AppendLine("Cookie: a=1\r\nX-Admin: 1"));
    ASSERT_TRUE(list.AppendLine("Expect:"));
    // An empty value is accepted and gives "Device-Language: " with a trailing space.
    ASSERT_TRUE(list.Append("Device-Language", ""));
    // Only the three accepted lines remain, in the order they were appended, so the refused calls
    // left no trace.
    EXPECT_EQ(Lines(list),
              (std::vector<std::string>{"User-Agent: Kestrel/1.0", "Expect:", "Device-Language: "}));
}

TEST(HeaderList, IsSafeAcceptsOnlyTextWithoutLineBreaksOrNul) {
    EXPECT_TRUE(net::HeaderList::IsSafe("session=abc; theme=dark"));
    // The empty text holds nothing to refuse, so it is safe.
    EXPECT_TRUE(net::HeaderList::IsSafe(""));
    EXPECT_FALSE(net::HeaderList::IsSafe("session=abc\r\nX-Admin: 1"));
    // The length 3 keeps the NUL, which a plain literal would drop.
    EXPECT_FALSE(net::HeaderList::IsSafe(std::string("a\0b", 3)));
}

}  // namespace
