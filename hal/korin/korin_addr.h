// Addresses in the drivers' 32-bit record fields.
//
// The board is a 32-bit machine: a record field that names a buffer (the
// overlay strip, a stamp block) holds the buffer's address. Where pointers
// are wider than the field, the address is registered in a small process-wide
// table and the field holds its handle instead; the driver side resolves the
// handle back to the buffer and its length. Handle 0 is never given out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korin {

// The 32-bit field value that names [p, p + length). The same buffer keeps
// its value while it stays registered; the table reuses its oldest slot when
// full, so a caller passes stable buffers (module state), not stack copies.
uint32_t addr32(const void* p, size_t length);

// The buffer a field names, or nullptr when the value names nothing. On
// success *length (when given) is the registered length.
const void* addr_resolve(uint32_t value, size_t* length = nullptr);

}  // namespace korin
