// The table of queue A: every (mailbox, id) pair with its name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace msgtab {

struct Entry {
    long mailbox;
    int32_t id;
    std::string_view name;
};

std::span<const Entry> entries();
// The name of an id on a mailbox, or "" when the mailbox does not know it.
std::string_view name_of(long mailbox, int32_t id);
std::optional<int32_t> id_of(long mailbox, std::string_view name);
bool known(long mailbox, int32_t id);

}  // namespace msgtab
