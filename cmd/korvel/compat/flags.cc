/*
 * Declares the options of join, suspend, resume and cleanup-broken, with the shared groups
 * installed first. The flag set is given the addresses of the record's fields, so a record must
 * stay in place until parsing is done.
 */
#include "cmd/korvel/compat/flags.h"

namespace korvel::compat {

void joinFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  fs.Bool(&IgnoreResources, "ignore-res", 'r',
          "do not automatically add resources when enabling high availability support");
  // This method does not declare "cluster" by name, so the mark comes after Request.Install.
  fs.MarkRequired("cluster");
}

void suspendFlags::Install(cli::FlagSet& fs) {
  Request.Install(fs);
  Address.Install(fs);
  // Other flags pass a letter here; 0 stands for none.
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

}  // namespace korvel::compat
