// The module's message box as the host program draws it: the caption sits in
// the top border, and every line of the box is as wide as the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/output.h"

namespace {

TEST(MessageBox, EveryLineIsAsWideAsTheBox) {
    const std::vector<std::vector<std::string>> cases = {
        {""},
        {"ok"},
        {"12345678"},
        {"ACL-812PG Initialization Error"},
        {"OpenChannel   ok", "Channel=0 IOAddr=0x220"},
        {std::string(199, 'x')},
    };
    for (const auto& lines : cases) {
        auto box = vhost::MessageBox(lines);
        ASSERT_EQ(box.size(), lines.size() + 2);
        EXPECT_EQ(box.front().rfind("+-- VORTAN ", 0), 0u) << box.front();
        for (const auto& l : box) {
            EXPECT_EQ(l.size(), box.back().size()) << "'" << l << "' in the box of '" << lines[0]
                                                   << "'";
            EXPECT_EQ(l.back(), l.front() == '+' ? '+' : '|') << l;
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(box[i + 1].substr(2, lines[i].size()), lines[i]);
        }
    }
}

}  // namespace
