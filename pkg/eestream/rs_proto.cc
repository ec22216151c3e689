/*
 * Copies a stored scheme message field by field into RedundancyParams; a null message leaves the
 * zeros in place, and the coder then refuses k = 0.
 */
#include "pkg/eestream/rs.h"
#include "pkg/pb/pointerdb.pb.h"

namespace kuvra::pkg::eestream {

Result<RedundancyStrategy> NewRedundancyStrategyFromProto(const pointerdb::RedundancyScheme* scheme) {
  RedundancyParams p;
  if (scheme) {
    p.min_req = scheme->min_req();
    p.total = scheme->total();
    p.repair_threshold = scheme->repair_threshold();
    p.success_threshold = scheme->success_threshold();
    p.erasure_share_size = scheme->erasure_share_size();
  }
  return NewRedundancyStrategyFromParams(p);
}

}  // namespace kuvra::pkg::eestream
