// The CRC checksums S3 clients send in x-amz-checksum-* headers and
// trailers: CRC32 (zlib's), CRC32C (Castagnoli) and CRC64/NVME.
//
// Each function continues a running checksum: start with 0 and pass back the
// previous result; the value returned is the finished checksum of everything
// so far (zlib's convention). Pure functions, safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kuvra::platform::s3::auth {

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t n);
// Uses the SSE4.2 instruction when the CPU has it, else slicing-by-8 tables.
uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t n);
// The table path of Crc32c on its own (for tests against the instruction).
uint32_t Crc32cPortable(uint32_t crc, const uint8_t* data, size_t n);
uint64_t Crc64Nvme(uint64_t crc, const uint8_t* data, size_t n);

}  // namespace kuvra::platform::s3::auth
