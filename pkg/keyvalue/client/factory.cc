/*
 * Selects the backend by testing the settings in a fixed order, so the first one set decides: the
 * etcdv3 refusal, then BelvarinKV, then Fake.
 */
#include "pkg/keyvalue/client/factory.h"

#include "pkg/keyvalue/backend/belvarin-kv/belvarin.h"
#include "pkg/keyvalue/backend/fake/client.h"

namespace korvel::keyvalue::client {

base::Result<std::shared_ptr<keyvalue::Interface>> NewFromConfig(const base::Context& ctx,
                                                                 const config::Backend& b) {
  if (b.Etcdv3) return base::Unexpected(base::New("etcdv3 backend is not supported for now"));
  if (b.BelvarinKV) {
    auto c = belvarin_kv::New(ctx, *b.BelvarinKV, base::SystemClock());
    // A failure is passed on as it is; there is no fall-through to Fake, even when that is set
    // too.
    if (!c) return base::Unexpected(c.error());
    return std::shared_ptr<keyvalue::Interface>(std::move(*c));
  }
  if (b.Fake) return std::shared_ptr<keyvalue::Interface>(std::make_shared<fake::Client>());
  return base::Unexpected(base::New("unknown storage backend"));
}

}  // namespace korvel::keyvalue::client
