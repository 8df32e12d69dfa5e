/*
 * Converts between the file-group record carried in a request and the signature and selection
 * policy that work on files. ToPolicy first settles the shape of the group, requiring exactly one
 * policy and exactly one parser or comparator inside it, and only then copies the fields into a
 * local signature and hands it to a policy builder. The two reverse functions fill one policy each
 * from a signature and validate nothing, so a signature lacking the needed part yields a group
 * that ToPolicy refuses.
 */
#include "pkg/korvel/proto/pr/file_group.h"

namespace korvel::pr {
namespace {

std::unexpected<base::Error> Fail(const char* text) { return base::Unexpected(base::New(text)); }

}  // namespace

base::Result<std::unique_ptr<problemreport::Policy>> ToPolicy(const proto::FileGroup* group) {
  if (group == nullptr) return Fail("file group is empty");
  signature::Signature sig{.GlobPattern = group->GlobPattern, .PathRegexp = group->PathRegexp};
  const auto& policy = group->Policy;
  // A policy record that is present but has neither member set gets the same error as a missing
  // one.
  if (!policy || (!policy->ExactContent && !policy->LatestFilename)) {
    return Fail("policy is not specified");
  }
  if (policy->ExactContent && policy->LatestFilename) {
    return Fail("only one policy must be specified");
  }
  if (const auto& exact = policy->ExactContent) {
    const auto& parser = exact->TimestampParser;
    if (!parser || (!parser->Plain && !parser->JSON)) {
      return Fail("timestamp parser is not specified");
    }
    if (parser->Plain && parser->JSON) return Fail("only one timestamp parser must be specified");
    if (parser->Plain) {
      sig.Content.PlainText = signature::PlainText{
          .TimestampRegexp = parser->Plain->TimestampRegexp,
          .TimestampFormat = parser->Plain->TimestampFormat,
      };
    } else {
      sig.Content.JSON = signature::JSON{
          .TimestampFieldName = parser->JSON->TimestampFieldName,
          .TimestampFormat = parser->JSON->TimestampFormat,
      };
    }
    // Neither expression has been tried up to this point. A malformed path expression such as "("
    // is therefore reported by the builder, after all the shape errors above.
    return signature::NewExactFileContentPolicy(&sig, exact->Timestamp, exact->Before);
  }
  // The checks above leave exactly one policy set and the exact-content branch has returned, so
  // LatestFilename must hold a value here.
  const auto& latest = *policy->LatestFilename;
  const auto& cmp = latest.Comparator;
  if (!cmp || (!cmp->Number && !cmp->FixedLengthDate)) {
    return Fail("filename comparator is not specified");
  }
  if (cmp->Number && cmp->FixedLengthDate) {
    return Fail("only one filename comparator must be specified");
  }
  sig.Filename.Number = cmp->Number;
  sig.Filename.FixedDate = cmp->FixedLengthDate;
  // Counts 0 and 1 behave alike, while 3 stays 3.
  return signature::NewLatestFilenamePolicy(&sig, latest.Count == 0 ? 1 : latest.Count);
}

proto::FileGroup ToExactContentGroup(const signature::Signature& sig, base::Time moment,
                                     base::Duration before) {
  // Stays empty when the signature has neither content kind, and ToPolicy then answers "timestamp
  // parser is not specified". Plain text wins if both are set.
  proto::TimestampParser parser;
  if (const auto& plain = sig.Content.PlainText) {
    parser.Plain = proto::PlainTimestampParser{
        .TimestampRegexp = plain->TimestampRegexp,
        .TimestampFormat = plain->TimestampFormat,
    };
  } else if (const auto& json = sig.Content.JSON) {
    parser.JSON = proto::JSONTimestampParser{
        .TimestampFieldName = json->TimestampFieldName,
        .TimestampFormat = json->TimestampFormat,
    };
  }
  return proto::FileGroup{
      .GlobPattern = sig.GlobPattern,
      .PathRegexp = sig.PathRegexp,
      .Policy = proto::FileGroupPolicy{.ExactContent =
                                           proto::ExactContentPolicy{
                                               .TimestampParser = std::move(parser),
                                               .Timestamp = moment,
                                               .Before = before,
                                           }},
  };
}

// The count travels unchanged: a 0 stays 0 in the record and becomes one file only in ToPolicy.
proto::FileGroup ToLatestFilenameGroup(const signature::Signature& sig, uint64_t count) {
  return proto::FileGroup{
      .GlobPattern = sig.GlobPattern,
      .PathRegexp = sig.PathRegexp,
      .Policy = proto::FileGroupPolicy{.LatestFilename =
                                           proto::LatestFilenamePolicy{
                                               .Comparator =
                                                   proto::NameComparator{
                                                       .Number = sig.Filename.Number,
                                                       .FixedLengthDate = sig.Filename.FixedDate,
                                                   },
                                               .Count = count,
                                           }},
  };
}

}  // namespace korvel::pr
