// Pieces of the stream store shared by its write and read sides.
#pragma once

#include <string>

#include "pkg/storage/streams/store.h"
#include "platform/metrics/metrics.h"

namespace kuvra::pkg::storage::streams {

extern metrics::Scope& mon;

// configured: the reading store's cipher (see CheckStoredCipher).
Result<GetResult> GetStream(const Context& ctx, const std::shared_ptr<segments::Store>& segments, const Key& root_key,
                            const std::string& path, Cipher path_cipher, Cipher configured);
Result<Meta> MetaOf(const Context& ctx, segments::Store& segments, const Key& root_key, const std::string& path,
                    Cipher path_cipher, Cipher configured);
Result<ListResult> ListStreams(const Context& ctx, segments::Store& segments, const Key& root_key,
                               const std::string& prefix, const std::string& start_after,
                               const std::string& end_before, Cipher path_cipher, bool recursive, int64_t limit,
                               uint32_t meta_flags, Cipher configured = Cipher::AESGCM);

// The plain size (n - 1) x segments_size + last_segment_size; fails for
// negative sizes or an overflow.
Result<int64_t> StreamSize(const ::streams::StreamInfo& info);

}  // namespace kuvra::pkg::storage::streams
