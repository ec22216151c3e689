// Core vocabulary of the system: node, piece and serial identifiers,
// identity versions, keys, nonces, ciphers, schemes and the object-store
// data model. Include this header, or the single headers it collects.
#pragma once

#include "pkg/kuvra/encryption.h"
#include "pkg/kuvra/id_version.h"
#include "pkg/kuvra/metainfo.h"
#include "pkg/kuvra/node_id.h"
#include "pkg/kuvra/piece_id.h"
#include "pkg/kuvra/redundancy.h"
#include "pkg/kuvra/timestamp.h"
