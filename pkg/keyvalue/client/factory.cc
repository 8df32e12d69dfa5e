#include "pkg/keyvalue/client/factory.h"

#include "pkg/keyvalue/backend/fake/client.h"

namespace korvel::keyvalue::client {

base::Result<std::shared_ptr<keyvalue::Interface>> NewFromConfig(const base::Context&,
                                                                 const config::Backend& b) {
  if (b.Etcdv3) return base::Unexpected(base::New("etcdv3 backend is not supported for now"));
  if (b.BelvarinKV) {
    // The storage-cluster client lands with its backend package.
    return base::Unexpected(base::New("belvarin_kv backend is not built yet"));
  }
  if (b.Fake) return std::shared_ptr<keyvalue::Interface>(std::make_shared<fake::Client>());
  return base::Unexpected(base::New("unknown storage backend"));
}

}  // namespace korvel::keyvalue::client
