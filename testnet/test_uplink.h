// A minimal client of the test network for its tests: a throwaway identity,
// the system's dialer, the satellite's service client with the API key, and
// piece transfers that follow the gateway's dialogue (limit, signed orders
// and chunks, signed piece hash).
#pragma once

#include <memory>
#include <string>

#include "pkg/identity/identity.h"
#include "pkg/pb/metainfo_client.h"
#include "pkg/pb/piecestore_client.h"
#include "pkg/transport/transport.h"
#include "platform/errs/result.h"

namespace kuvra::testnet {

class TestUplink {
 public:
  // Dials the satellite at address, sending api_key with every call (no
  // key at all when it is empty).
  static Result<std::unique_ptr<TestUplink>> New(const std::string& address, const std::string& api_key);

  const pkg::identity::FullIdentity& Identity() const { return ident_; }
  pkg::pb::MetainfoClient& Metainfo() { return *metainfo_; }

  // A piece-store client for the node of an addressed limit; the node must
  // prove the limit's storage node ID.
  Result<std::unique_ptr<pkg::pb::PiecestoreClient>> Dial(const ::metainfo::AddressedOrderLimit& entry);

  // An order under limit for amount, signed by this client.
  Result<::orders::Order2> Order(const ::orders::OrderLimit2& limit, int64_t amount) const;
  // This client's signed hash of data for the limit's piece.
  Result<::orders::PieceHash> Hash(const ::orders::OrderLimit2& limit, const std::string& data) const;

  // Uploads data as the gateway does, in chunks of at most chunk bytes;
  // answers the node's piece hash.
  Result<::orders::PieceHash> Upload(const ::metainfo::AddressedOrderLimit& entry, const std::string& data,
                                     size_t chunk = 64 * 1024);
  // Downloads size bytes from offset, ordering step bytes at a time.
  Result<std::string> Download(const ::metainfo::AddressedOrderLimit& entry, int64_t offset, int64_t size,
                               int64_t step = 64 * 1024);
  // Deletes the piece of a DELETE limit.
  kuvra::Error Delete(const ::metainfo::AddressedOrderLimit& entry);

 private:
  TestUplink() = default;

  pkg::identity::FullIdentity ident_;
  std::shared_ptr<pkg::transport::Client> dialer_;
  pkg::transport::Connection satellite_;
  std::shared_ptr<pkg::pb::MetainfoClient> metainfo_;
};

}  // namespace kuvra::testnet
