#include "cmd/korvel/compat/flags.h"

namespace korvel::compat {

void joinFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  fs.Bool(&IgnoreResources, "ignore-res", 'r',
          "do not automatically add resources when enabling high availability support");
  fs.MarkRequired("cluster");
}

void suspendFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  Address.Install(fs);
  fs.StringList(&Token, "token", 0, "comma separated list of tokens");
  fs.StringList(&Description, "description", 0, "a comma-separated list of token descriptions");
}

void resumeNodeFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  Address.Install(fs);
  fs.StringList(&Token, "token", 0, "comma separated list of tokens");
  fs.Bool(&All, "all", 'a', "resume node using all currently active tokens");
  fs.Bool(&Check, "check", 0, "check belvarin parameters to determine if node can be resumed");
}

void cleanupBrokenFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  fs.Bool(&WithoutRelocation, "without-relocation", 'r',
          "delete broken resources without relocating them");
  fs.Bool(&Force, "force", 'f',
          "forcefully delete broken resources that cannot be relocated due to errors");
}

void kvOutputFlags::Install(cli::FlagSet& fs) {
  fs.Bool(&JSON, "json", 'j', "print data in JSON format");
  fs.Bool(&Decode, "decode", 'z', "decode values depending on key prefixes");
  fs.Bool(&Hex, "hex", 'x', "print values in hexadecimal form");
  fs.Bool(&IgnoreErrors, "ignore-errors", 'i', "ignore values decoding and formatting errors");
  fs.Bool(&ValuesOnly, "values-only", 'V', "print only values, without any metadata");
}

void kvGetFlags::Install(cli::FlagSet& fs) {
  Output.Install(fs);
  Kvstore.Install(fs);
  fs.Bool(&All, "all", 'a', "get all keys values");
  fs.String(&Prefix, "prefix", 'p', "get keys that match the provided prefix");
}

void kvWatchFlags::Install(cli::FlagSet& fs) {
  kvGetFlags::Install(fs);
  fs.Bool(&Oneshot, "oneshot", 'o', "exit after the first event is received");
}

void kvPutFlags::Install(cli::FlagSet& fs) {
  Kvstore.Install(fs);
  fs.Uint64(&Generation, "generation", 'g',
            "require the specified kvstore generation for the existing key");
  fs.Bool(&Encode, "encode", 'z', "encode values depending on key prefixes");
}

void kvDeleteFlags::Install(cli::FlagSet& fs) {
  fs.String(&Prefix, "prefix", 'p', "delete all keys that match the provided prefix");
  fs.Bool(&DryRun, "dry-run", 'd', "print the keys to be deleted without actually deleting them");
  Output.Install(fs);
  Kvstore.Install(fs);
}

}  // namespace korvel::compat
