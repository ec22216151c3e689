// Multipart uploads: each pending upload runs one object upload in a task
// of its own, whose data reader (MultipartStream) yields the parts' bodies
// one after the other in part-number order. A part body is taken whole into
// a spool file (spool.h) and its digest checked before it joins the stream,
// so a part that fails (a bad digest, a dropped connection) fails alone and
// can be sent again; its request is answered once the file is written. A
// part too large for the free spool is read straight from its request when
// it is next in line, and one that fails then ends the upload. A part sent
// again replaces the earlier copy while that is not yet in the object, and
// is compared with it once it is. Completing the upload ends the stream,
// aborting it makes the stream fail so that no object is stored; the
// registry keeps the latest completions, so that a repeated Complete gets
// the first one's answer.
//
// The upload task holds the object's key (keylock.h) from the first part
// until it ends, so no other writer of the key runs meanwhile. The registry
// caps the pending uploads and ends those that saw no request and received
// no part for the idle limit.
//
// This file holds the operations on them (TakePart and the object layer's
// multipart calls, in multipart.cc); the stream is multipart_stream.h, the
// uploads and their registry multipart_registry.h.
#pragma once

#include "pkg/vemzagw/multipart_registry.h"
#include "pkg/vemzagw/multipart_stream.h"
#include "pkg/vemzagw/spool.h"
#include "platform/context/context.h"
#include "platform/errs/result.h"
#include "platform/s3/object_layer.h"

namespace kuvra::pkg::vemzagw {

// Takes one part request's body into upload: whole into spool when it fits
// (its digests checked at its end), else straight into the object when it
// is next in line, else SlowDown. A part sent again once its number is in
// the object answers the earlier answer when its bytes are the same, and
// InvalidPart when they are not. Fails with the body's own error (nothing
// of it kept when it was spooled) or the stream's. Answers the part's
// record, which ListParts shows too.
Result<s3::PartInfo> TakePart(const Context& ctx, MultipartUpload& upload, Spool& spool, int part_id,
                              s3::HashReader& data);

}  // namespace kuvra::pkg::vemzagw
