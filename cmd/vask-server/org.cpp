// The org command: six subcommands that share one set of flags.

#include <iostream>

#include "admin.hpp"
#include "base/text.hpp"
#include "commands.hpp"

namespace vask::cmd {
namespace {

bool blank(std::string_view s) { return base::trimSpace(s).empty(); }

}  // namespace

int runOrg(const Args& args) {
  if (args.empty()) return fatal("usage: vask-server org create|add|role|transfer|delete|list ...");
  const std::string sub = args[0];
  base::FlagSet fs("org " + sub);
  adminFlags af;
  addAdminFlags(fs, af);
  std::string slug, name, owner, handle, role;
  bool membersCanInvite = true, yes = false;
  fs.stringFlag(&slug, "slug", "", "organization slug, e.g. hollin");
  fs.stringFlag(&name, "name", "", "display name, e.g. Hollin");
  fs.stringFlag(&owner, "owner", "", "handle of the owner (create)");
  fs.stringFlag(&handle, "handle", "", "handle of the person (add, role, transfer)");
  fs.stringFlag(&role, "role", "member", "member or admin (add, role)");
  fs.boolFlag(&membersCanInvite, "members-can-invite", true, "let members mint invites into the org (create)");
  fs.boolFlag(&yes, "yes", false, "confirm an irreversible delete (delete)");
  if (auto status = parseAdminFlags(fs, af, Args(args.begin() + 1, args.end()))) return *status;

  const std::string orgPath = "/api/v1/admin/orgs/" + pathValue(slug);
  if (sub == "create") {
    if (blank(slug) || blank(owner)) return fatal("--slug and --owner are required");
    base::JsonValue req = base::JsonValue::record();
    req.set("slug", slug);
    req.set("name", name);
    req.set("owner_handle", owner);
    req.set("members_can_invite", membersCanInvite);
    printJSON(std::cout, call(af, "POST", "/api/v1/admin/orgs", &req));
  } else if (sub == "add" || sub == "role" || sub == "transfer") {
    if (blank(slug) || blank(handle)) return fatal("--slug and --handle are required");
    base::JsonValue req = base::JsonValue::record();
    if (sub == "add") {
      req.set("handle", handle);
      req.set("role", role);
      printJSON(std::cout, call(af, "POST", orgPath + "/members", &req));
    } else if (sub == "role") {
      req.set("role", role);
      printJSON(std::cout, call(af, "PATCH", orgPath + "/members/" + pathValue(dropAt(handle)), &req));
    } else {
      req.set("handle", dropAt(handle));
      printJSON(std::cout, call(af, "POST", orgPath + "/transfer", &req));
    }
  } else if (sub == "delete") {
    if (blank(slug)) return fatal("--slug is required");
    if (!yes) {
      return fatal("deleting " + slug +
                   " removes the organization, every membership in it, and every invite still open into it. Pass "
                   "--yes to confirm.");
    }
    call(af, "DELETE", orgPath);
    std::cout << "deleted organization " << slug << "\n";
  } else if (sub == "list") {
    printJSON(std::cout, call(af, "GET", "/api/v1/admin/orgs"));
  } else {
    return fatal("unknown org subcommand " + base::quote(sub));
  }
  return 0;
}

}  // namespace vask::cmd
