// Random bytes for what every connection draws (its id, a session salt): OpenSSL's generator, taken a
// block at a time per thread, since each call into it costs a lock, a fork check and the generator's
// set-up, more than the few bytes a connection needs.
#pragma once

#include <cstddef>

namespace zv::engine {

// Fills `out` with `n` bytes from the cryptographic generator.
void random_fill(void* out, size_t n);

}  // namespace zv::engine
