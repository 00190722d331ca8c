// velkrealmd: the part of org.freedesktop.realmd that a web console's
// "Join domain" uses, answered by the appliance's own join. Every action is
// one run of velkwin (its discover, join, leave and status), so the causes
// it finds and the step lines it prints are what the console shows; nothing
// here knows more about a domain than velkwin says.
//
// One thread, one sd-event loop: velkwin runs as a child whose output and
// exit are events of the loop, so the bus keeps answering while a join
// runs, and its lines go out as Diagnostics signals as they come.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace {

// Keeps a map of realm objects by bus path and turns bus calls into child runs. main fills the map
// with LoadStatus, registers the objects and enters the loop; Discover adds realms, while Join and
// Deconfigure go through StartChange. Start creates a Run, OnOutput and OnExit feed it, and its
// done callback answers the bus message that the handler kept a reference to. g_changing admits
// one join or leave at a time. The globals need no lock because one thread uses them, but a
// handler that waited for its child would stop the whole service.
constexpr char kBusName[] = "org.freedesktop.realmd";
constexpr char kManager[] = "/org/freedesktop/realmd";
// Parent of the realm objects: RealmPath puts the encoded domain name below it, and main registers
// the realm interfaces on it as fallbacks, so one registration covers realms found later.
constexpr char kRealmsBase[] = "/org/freedesktop/realmd/Velkwin";
constexpr char kProvider[] = "org.freedesktop.realmd.Provider";
constexpr char kService[] = "org.freedesktop.realmd.Service";
constexpr char kRealmIface[] = "org.freedesktop.realmd.Realm";
constexpr char kKerberos[] = "org.freedesktop.realmd.Kerberos";
constexpr char kMembership[] = "org.freedesktop.realmd.KerberosMembership";
constexpr char kErrFailed[] = "org.freedesktop.realmd.Error.Failed";
constexpr char kErrBusy[] = "org.freedesktop.realmd.Error.Busy";
constexpr char kErrDenied[] = "org.freedesktop.realmd.Error.AuthenticationFailed";
constexpr char kErrNotSupported[] = "org.freedesktop.realmd.Error.NotSupported";
constexpr char kErrBadArg[] = "org.freedesktop.DBus.Error.InvalidArgs";

// The default is set at build time; --velkwin replaces it before the first run.
std::string g_velkwin = VELKWIN_PROGRAM;
std::string g_workgroup = "WORKGROUP";  // where a leave goes
sd_bus *g_bus = nullptr;
sd_event *g_event = nullptr;

std::string Lower(std::string s) {
  // The cast matters: tolower on a negative char is undefined, and bytes above 127 are negative
  // where char is signed.
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The value of a top-level string key of velkwin's one-line JSON ("" when
// absent or null). velkwin writes each key once, with JSON's escapes.
std::string JsonString(const std::string &json, const std::string &key) {
  // A text search, not a parse: with key "realm", {"realm":"CORP.EXAMPLE"} gives CORP.EXAMPLE. The
  // colon must follow the key and the value must follow the colon without blanks. Nesting is not
  // looked at, so a key used again in an inner object could be the one found.
  const std::string needle = "\"" + key + "\":";
  size_t at = json.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  if (at >= json.size() || json[at] != '"') return "";
  std::string out;
  for (size_t i = at + 1; i < json.size(); i++) {
    char c = json[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < json.size()) {
      // Takes the character after the backslash together with it, so an escaped quote does not end
      // the string. The default branch covers the escapes that stand for themselves: quote,
      // backslash and slash.
      char e = json[++i];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'u': i += 4; out += '?'; break;  // control characters: none in a name
        default: out += e;
      }
      continue;
    }
    out += c;
  }
  // No closing quote was found, so the text was cut off; report nothing rather than half a value.
  return "";
}

bool JsonTrue(const std::string &json, const std::string &key) {
  // False, null and a missing key all give false, and so would a blank after the colon.
  return json.find("\"" + key + "\":true") != std::string::npos;
}

// ---- the realms ------------------------------------------------------------

struct Realm {
  std::string name;  // the domain's DNS name, lower case (realmd's form)
  // Whether the appliance is a member of this realm now. LoadStatus sets it at the start,
  // SetConfigured afterwards; ApplyStatus leaves at most one realm with it on.
  bool configured = false;
};
// Entries are added and not erased, and a std::map keeps its elements in place when it grows, so a
// Realm pointer from RealmAt stays valid.
std::map<std::string, Realm> g_realms;  // by object path

// Encoding is needed because a bus path allows letters, digits and underscores in its elements:
// "corp.example" becomes .../Velkwin/corp_2eexample. Returns "" when the encoding fails, and
// AddRealm passes that on.
std::string RealmPath(const std::string &name) {
  char *path = nullptr;
  if (sd_bus_path_encode(kRealmsBase, name.c_str(), &path) < 0) return "";
  std::string p = path;
  free(path);
  return p;
}

// Null for a path that is not a known realm; callers turn that into a bus error.
Realm *RealmAt(const char *path) {
  auto it = g_realms.find(path);
  return it == g_realms.end() ? nullptr : &it->second;
}

// Finding the same domain again is harmless: "CORP.EXAMPLE" and "corp.example" lead to one path,
// and an existing entry keeps its configured state. A new entry starts as not configured.
std::string AddRealm(const std::string &dns_name) {
  const std::string name = Lower(dns_name);
  const std::string path = RealmPath(name);
  if (path.empty()) return "";
  if (g_realms.count(path) == 0) g_realms[path].name = name;
  return path;
}

void SetConfigured(const std::string &path, bool on) {
  Realm *r = RealmAt(path.c_str());
  // Returns without a signal when nothing changes, so repeated status reads do not wake the bus
  // clients.
  if (!r || r->configured == on) return;
  r->configured = on;
  if (g_bus) sd_bus_emit_properties_changed(g_bus, path.c_str(), kRealmIface, "Configured", nullptr);
}

// ---- velkwin runs ------------------------------------------------------------

struct Run {
  pid_t pid = -1;
  // The parent's read ends of the child's output pipes, closed by the destructor; -1 means not
  // open.
  int out = -1, err = -1;
  // out_text and err_text keep the full output for the done callback. pending is the tail of
  // stdout that has no newline yet.
  std::string out_text, err_text, pending;
  sd_event_source *out_src = nullptr, *err_src = nullptr, *child_src = nullptr;
  // Called once per stdout line, newline included; may be empty when nobody follows the output.
  std::function<void(const std::string &)> on_line;
  std::function<void(Run &, int status)> done;
  // The event sources go before the descriptors, so the loop stops watching a descriptor before
  // its number is closed and can be reused.
  ~Run() {
    sd_event_source_unref(out_src);
    sd_event_source_unref(err_src);
    sd_event_source_unref(child_src);
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
};
// Held by pointer because the event sources keep the raw Run address; the objects must not move
// when the vector grows or an entry is erased.
std::vector<std::unique_ptr<Run>> g_runs;
bool g_changing = false;  // a join or a leave runs: the one at a time

// Reads until the pipe is empty or closed; the descriptors are non-blocking, so an empty pipe ends
// the loop instead of hanging it. A line may arrive in pieces: "step 1\nst" then "ep 2\n" gives
// on_line "step 1\n", keeps "st", then gives "step 2\n". stderr is just collected, for
// FailureText.
void Drain(Run &r, int fd, bool is_out) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    std::string chunk(buf, static_cast<size_t>(n));
    if (!is_out) {
      r.err_text += chunk;
      continue;
    }
    r.out_text += chunk;
    r.pending += chunk;
    for (size_t nl; (nl = r.pending.find('\n')) != std::string::npos;) {
      if (r.on_line) r.on_line(r.pending.substr(0, nl + 1));
      r.pending.erase(0, nl + 1);
    }
  }
}

int OnOutput(sd_event_source *s, int fd, uint32_t revents, void *data) {
  auto *r = static_cast<Run *>(data);
  // Both pipes share this handler; the descriptor tells which one is ready.
  bool is_out = fd == r->out;
  Drain(*r, fd, is_out);
  // The far end closed: no more events from it.
  if (revents & (EPOLLHUP | EPOLLERR)) sd_event_source_set_enabled(s, SD_EVENT_OFF);
  return 0;
}

int OnExit(sd_event_source *, const siginfo_t *si, void *data) {
  auto *r = static_cast<Run *>(data);
  // What the child wrote before it ended; daemons a join restarts may keep
  // the pipes open, so the end of the child is the end of the run.
  Drain(*r, r->out, true);
  Drain(*r, r->err, false);
  // A last line without a newline is still passed on, completed so that on_line sees the same form
  // as before.
  if (!r->pending.empty() && r->on_line) r->on_line(r->pending + "\n");
  int status = velk::childproc::ExitCodeOf(*si);
  // sd-event calls this handler while the child is still a zombie, so WNOHANG finds it at once and
  // the loop is not held up.
  waitpid(r->pid, nullptr, WNOHANG);
  // done comes before the erase because it reads the collected texts. The erase destroys the Run,
  // its sources and its descriptors, so r must not be used after it.
  r->done(*r, status);
  for (auto it = g_runs.begin(); it != g_runs.end(); ++it)
    if (it->get() == r) {
      g_runs.erase(it);
      break;
    }
  return 0;
}

// Starts velkwin with args; input goes to its standard input. The child
// gets the service's environment without KRB5CCNAME (a caller's cache is
// not ours) and descriptors 0-2 only.
bool Start(const std::vector<std::string> &args, const std::string &input,
           std::function<void(const std::string &)> on_line,
           std::function<void(Run &, int)> done, std::string *why) {
  // All six ends are close-on-exec, while the copies dup2 makes are not; that is how the child
  // ends up with just 0, 1 and 2. O_NONBLOCK on the output pipes is what lets Drain stop at an
  // empty pipe.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0) return *why = strerror(errno), false;
  if (pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
    close(in[0]);
    close(in[1]);
    return *why = strerror(errno), false;
  }
  // The pointers refer to the strings in g_velkwin and args, which outlive the fork; the null at
  // the end is required by execv.
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(g_velkwin.c_str()));
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // main blocks SIGCHLD, SIGTERM and SIGINT, and a signal mask survives exec. Without the reset
    // velkwin could not be ended by SIGTERM and would not receive its own children's SIGCHLD.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    unsetenv("KRB5CCNAME");
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    // 127 is the shell's status for a command that could not be run. _exit skips the parent's exit
    // handlers and buffered output, which the fork copied.
    _exit(127);
  }
  // The parent drops the child's ends. Had it kept the write ends, the output pipes would never
  // report a hang-up.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return *why = strerror(errno), false;
  }
  // A password is a line; a pipe holds far more, so this never blocks.
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  // Closing gives velkwin the end of its input, also when input is empty, so it cannot wait for
  // more.
  close(in[1]);
  auto r = std::make_unique<Run>();
  r->pid = pid;
  r->out = out[0];
  r->err = err[0];
  r->on_line = std::move(on_line);
  r->done = std::move(done);
  // The sources get the Run's address, which stays the same when the unique_ptr moves into g_runs.
  // Nothing is dispatched until control returns to the loop, so even a child that ends at once
  // cannot call done before Start has returned.
  sd_event_add_io(g_event, &r->out_src, r->out, EPOLLIN, OnOutput, r.get());
  sd_event_add_io(g_event, &r->err_src, r->err, EPOLLIN, OnOutput, r.get());
  sd_event_add_child(g_event, &r->child_src, pid, WEXITED, OnExit, r.get());
  g_runs.push_back(std::move(r));
  return true;
}

// velkwin's one failure line, without its program name.
std::string FailureText(const Run &r, int status) {
  std::string e = r.err_text;
  while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
  // Keeps the last line when several were printed: "a warning\nthe cause\n" gives "the cause".
  // Trailing newlines were removed first, as the search would otherwise find the final one and
  // return nothing.
  size_t nl = e.rfind('\n');
  if (nl != std::string::npos) e = e.substr(nl + 1);
  // The caller still gets a reason when velkwin was silent, e.g. status 127 when it could not be
  // executed.
  if (e.empty()) e = "velkwin ended with status " + std::to_string(status);
  return e;
}

void ReplyError(sd_bus_message *call, const char *name, const std::string &text) {
  // The text goes in as an argument of "%s", so a percent sign in velkwin's message is not taken
  // for a format.
  sd_bus_reply_method_errorf(call, name, "%s", text.c_str());
}

// ---- the caller's rights -----------------------------------------------------

// Joins and leaves change the whole machine: root only.
bool CallerIsRoot(sd_bus_message *m, sd_bus_error *e) {
  // The vtable marks Join and Deconfigure UNPRIVILEGED, which makes sd-bus hand over calls from
  // ordinary users; this check is what turns them away. A failed credentials lookup counts as not
  // root. The error put in e is the one the caller sees.
  sd_bus_creds *creds = nullptr;
  uid_t uid = static_cast<uid_t>(-1);
  int rc = sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds);
  if (rc >= 0) rc = sd_bus_creds_get_euid(creds, &uid);
  sd_bus_creds_unref(creds);
  if (rc >= 0 && uid == 0) return true;
  sd_bus_error_set(e, kErrDenied, "only root may join or leave a domain");
  return false;
}

// The "operation" option: the id the caller matches Diagnostics with.
std::string Operation(sd_bus_message *m) {
  std::string op;
  // The read position must already be at the a{sv} argument, so Join leaves its credentials struct
  // first. Returns "" when there are no options or no such key.
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return op;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char *key = nullptr;
    sd_bus_message_read(m, "s", &key);
    if (key && std::strcmp(key, "operation") == 0 &&
        sd_bus_message_enter_container(m, 'v', "s") > 0) {
      const char *v = nullptr;
      sd_bus_message_read(m, "s", &v);
      op = v ? v : "";
      sd_bus_message_exit_container(m);
    } else {
      // A value that isn't wanted still has to be stepped over, or the entry could not be closed
      // and the next one not read.
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return op;
}

void Diagnostic(const std::string &line, const std::string &operation) {
  // Sent from the manager object, not the realm's, with the operation id that lets a client pick
  // out the lines of its own call.
  sd_bus_emit_signal(g_bus, kManager, kService, "Diagnostics", "ss", line.c_str(),
                     operation.c_str());
}

// What velkwin status --json says of the membership, applied to the realms
// (a change is announced). While a join or leave runs, its end decides.
void ApplyStatus(const std::string &json) {
  // Empty output means velkwin said nothing, which is no proof of having left, so the known state
  // stays.
  if (g_changing || json.empty()) return;
  std::string realm = JsonString(json, "realm");
  std::string joined;
  // joined stays "" for a machine that isn't an Active Directory member. No realm has an empty
  // path, so the loop below then clears all of them; otherwise it sets this one and clears the
  // rest.
  if (JsonTrue(json, "joined") && JsonTrue(json, "ads") && !realm.empty()) joined = AddRealm(realm);
  std::vector<std::string> paths;
  for (const auto &[path, r] : g_realms) paths.push_back(path);
  for (const std::string &path : paths) SetConfigured(path, path == joined);
}

// ---- org.freedesktop.realmd.Provider -------------------------------------------

int ReplyRealms(sd_bus_message *call, const std::vector<std::string> &paths) {
  sd_bus_message *reply = nullptr;
  int rc = sd_bus_message_new_method_return(call, &reply);
  if (rc < 0) return rc;
  // The relevance: 100 when there is a realm to offer, 0 with an empty list. An empty list is a
  // normal answer, not an error.
  sd_bus_message_append(reply, "i", paths.empty() ? 0 : 100);
  sd_bus_message_open_container(reply, 'a', "o");
  for (const auto &p : paths) sd_bus_message_append(reply, "o", p.c_str());
  sd_bus_message_close_container(reply);
  rc = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return rc;
}

int Discover(sd_bus_message *m, void *, sd_bus_error *e) {
  const char *name = nullptr;
  int rc = sd_bus_message_read(m, "s", &name);
  if (rc < 0) return rc;
  // No name: the domain this appliance is a member of now, if any (a join
  // or leave by velkwin itself or the page counts too).
  if (!name || !*name) {
    // The reference keeps the call alive until it is answered, after this handler has returned. It
    // is dropped once: by the callback when the run ends, or below when Start failed and the
    // callback will not run.
    sd_bus_message *call = sd_bus_message_ref(m);
    std::string why;
    // The status is not looked at: whatever was printed is applied, and the reply is built from
    // the map, so it still holds the last known membership when nothing was printed.
    bool ok = Start({"status", "--json"}, "", nullptr, [call](Run &r, int) {
      ApplyStatus(r.out_text);
      std::vector<std::string> paths;
      for (const auto &[path, realm] : g_realms)
        if (realm.configured) paths.push_back(path);
      ReplyRealms(call, paths);
      sd_bus_message_unref(call);
    }, &why);
    if (!ok) {
      sd_bus_message_unref(call);
      return sd_bus_error_setf(e, kErrFailed, "velkwin could not be started: %s", why.c_str());
    }
    return 1;
  }
  std::string domain = name;
  if (domain[0] == '-') return sd_bus_error_set(e, kErrBadArg, "a domain name begins with no \"-\"");
  sd_bus_message *call = sd_bus_message_ref(m);
  std::string why;
  // "--" ends the options, so the typed domain is passed as a plain argument.
  bool ok = Start({"discover", "--json", "--", domain}, "", nullptr, [call, domain](Run &r, int status) {
    // Problems found end it with 1, the report still printed. A DC that
    // DNS names but that missed its LDAP answer (a loaded DC does) still
    // makes the domain one to offer, under the name typed: the join asks
    // again.
    std::string realm = JsonString(r.out_text, "realm");
    // The brace makes this match a list with at least one controller object; "controllers":[] does
    // not match and leaves the realm empty.
    if (realm.empty() && r.out_text.find("\"controllers\":[{") != std::string::npos) realm = domain;
    // With no realm found, status 0 or 1 gives an empty list, as velkwin ran and found nothing.
    // Other values, such as 127 for a program that could not be executed, are a failure of the
    // search itself and become an error.
    if (realm.empty() && status != 0 && status != 1)
      ReplyError(call, kErrFailed, FailureText(r, status));
    else
      ReplyRealms(call, realm.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{AddRealm(realm)});
    sd_bus_message_unref(call);
  }, &why);
  if (!ok) {
    sd_bus_message_unref(call);
    return sd_bus_error_setf(e, kErrFailed, "velkwin could not be started: %s", why.c_str());
  }
  return 1;  // answered when velkwin is done
}

// ---- org.freedesktop.realmd.KerberosMembership ----------------------------------

// A join or a leave by velkwin for the call m, answered when velkwin ends:
// the realm at m's path Configured as `joined` after a success, velkwin's
// cause as the error otherwise. One at a time (g_changing).
int StartChange(sd_bus_message *m, sd_bus_error *e, const std::vector<std::string> &args,
                const std::string &input, const std::string &operation, bool joined) {
  const std::string path = sd_bus_message_get_path(m);
  sd_bus_message *call = sd_bus_message_ref(m);
  std::string why;
  // The callbacks capture copies of the operation, path and target state, since they run after
  // this function and its arguments are gone.
  bool ok = Start(args, input,
                  [operation](const std::string &line) { Diagnostic(line, operation); },
                  [call, path, joined](Run &r, int status) {
                    // Cleared first and on both outcomes, so a failed join does not block the next
                    // attempt.
                    g_changing = false;
                    if (status == 0) {
                      // The property change goes out before the reply, so a client that gets the
                      // reply has already been sent the new Configured value.
                      SetConfigured(path, joined);
                      sd_bus_reply_method_return(call, "");
                    } else {
                      ReplyError(call, kErrFailed, FailureText(r, status));
                    }
                    sd_bus_message_unref(call);
                  },
                  &why);
  if (!ok) {
    sd_bus_message_unref(call);
    return sd_bus_error_setf(e, kErrFailed, "velkwin could not be started: %s", why.c_str());
  }
  // Setting it after Start is early enough: the callback that clears it runs from the loop, not
  // inside Start. When Start fails the flag stays off.
  g_changing = true;
  return 1;
}

int Join(sd_bus_message *m, void *, sd_bus_error *e) {
  Realm *realm = RealmAt(sd_bus_message_get_path(m));
  if (!realm) return sd_bus_error_set(e, kErrFailed, "no such realm");
  if (!CallerIsRoot(m, e)) return -EACCES;
  const char *type = nullptr, *owner = nullptr, *user = nullptr, *password = nullptr;
  // The credentials are a struct of type, owner and a variant whose content depends on the type.
  // Here the variant must hold (ss), the name and the password; the owner is read to get past it
  // but not used.
  int rc = sd_bus_message_enter_container(m, 'r', "ssv");
  if (rc < 0) return rc;
  if ((rc = sd_bus_message_read(m, "ss", &type, &owner)) < 0) return rc;
  if (std::strcmp(type, "password") != 0 ||
      sd_bus_message_enter_container(m, 'v', "(ss)") <= 0)
    return sd_bus_error_set(e, kErrNotSupported,
                            "only an administrator's name and password can join");
  if ((rc = sd_bus_message_read(m, "(ss)", &user, &password)) < 0) return rc;
  // Leaves the variant and then the struct, which puts the read position at the options that
  // Operation reads next.
  sd_bus_message_exit_container(m);
  sd_bus_message_exit_container(m);
  const std::string operation = Operation(m);
  // Refused rather than queued: two runs at once would both change the machine's membership.
  if (g_changing) return sd_bus_error_set(e, kErrBusy, "a join or leave is already running");
  if (realm->configured) return sd_bus_error_set(e, kErrFailed, "already joined to this domain");
  if (!user || !*user || user[0] == '-')
    return sd_bus_error_set(e, kErrBadArg, "give the administrator's name");
  std::string pass = password ? password : "";
  // velkwin reads one line: a line break would cut the password short.
  if (pass.empty() || pass.find_first_of("\r\n") != std::string::npos)
    return sd_bus_error_set(e, kErrBadArg, "the password is empty or holds a line break");
  // The password goes through standard input, not the arguments, where other users could see it in
  // the process list. The newline ends the one line velkwin reads.
  int r = StartChange(m, e, {"join", "--password-stdin", "--", realm->name, user}, pass + "\n",
                      operation, true);
  std::fill(pass.begin(), pass.end(), '\0');
  return r;
}

// ---- org.freedesktop.realmd.Realm -------------------------------------------------

int Deconfigure(sd_bus_message *m, void *, sd_bus_error *e) {
  Realm *realm = RealmAt(sd_bus_message_get_path(m));
  if (!realm) return sd_bus_error_set(e, kErrFailed, "no such realm");
  if (!CallerIsRoot(m, e)) return -EACCES;
  // The options are this method's whole input, so they can be read without leaving another
  // container first. No credentials are taken: the leave runs with what the machine has.
  const std::string operation = Operation(m);
  if (g_changing) return sd_bus_error_set(e, kErrBusy, "a join or leave is already running");
  if (!realm->configured) return sd_bus_error_set(e, kErrFailed, "not joined to this domain");
  // Leaving means going to a workgroup, so its name is the argument. false makes a successful run
  // clear Configured.
  return StartChange(m, e, {"leave", "--", g_workgroup}, "", operation, false);
}

// Answers Cancel, ChangeLoginPolicy and Leave. A client leaves the domain through Deconfigure
// instead.
int NotSupported(sd_bus_message *, void *, sd_bus_error *e) {
  return sd_bus_error_set(e, kErrNotSupported, "not supported by this appliance");
}

// ---- properties -------------------------------------------------------------------

int PropRealmString(sd_bus *, const char *path, const char *, const char *property,
                    sd_bus_message *reply, void *, sd_bus_error *e) {
  // One getter for the string properties of three interfaces, told apart by name. Configured is
  // not a boolean: it holds the name of the membership interface when joined and "" when not. A
  // property added to a vtable without a branch here would read as "".
  Realm *r = RealmAt(path);
  if (!r) return sd_bus_error_set(e, kErrFailed, "no such realm");
  std::string v;
  if (!std::strcmp(property, "Name") || !std::strcmp(property, "DomainName")) v = r->name;
  else if (!std::strcmp(property, "RealmName")) v = Upper(r->name);
  else if (!std::strcmp(property, "Configured")) v = r->configured ? kMembership : "";
  else if (!std::strcmp(property, "LoginPolicy")) v = "allow-any-login";
  else if (!std::strcmp(property, "SuggestedAdministrator")) v = "Administrator";
  return sd_bus_message_append(reply, "s", v.c_str());
}

int PropDetails(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
                sd_bus_error *) {
  // The 2 is the number of pairs that follow; it must change with them, as the variable arguments
  // are not checked.
  return sd_bus_message_append(reply, "a(ss)", 2, "server-software", "active-directory",
                               "client-software", "winbind");
}

int PropLoginFormats(sd_bus *, const char *path, const char *, const char *,
                     sd_bus_message *reply, void *, sd_bus_error *) {
  Realm *r = RealmAt(path);
  // winbind's names: DOMAIN\user, with the NetBIOS name's usual guess.
  std::string short_name = r ? Upper(r->name.substr(0, r->name.find('.'))) : "";
  return sd_bus_message_append(reply, "as", 1, (short_name + "\\%U").c_str());
}

int PropEmptyList(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
                  void *, sd_bus_error *) {
  return sd_bus_message_append(reply, "as", 0);
}

int PropSupportedInterfaces(sd_bus *, const char *, const char *, const char *,
                            sd_bus_message *reply, void *, sd_bus_error *) {
  return sd_bus_message_append(reply, "as", 2, kKerberos, kMembership);
}

int PropCredentials(sd_bus *, const char *, const char *, const char *property,
                    sd_bus_message *reply, void *, sd_bus_error *) {
  // The leave property shares this getter and gets an empty list, which fits Leave being answered
  // with NotSupported.
  if (!std::strcmp(property, "SupportedJoinCredentials"))
    return sd_bus_message_append(reply, "a(ss)", 1, "password", "administrator");
  return sd_bus_message_append(reply, "a(ss)", 0);
}

int PropProviderName(sd_bus *, const char *, const char *, const char *property,
                     sd_bus_message *reply, void *, sd_bus_error *) {
  return sd_bus_message_append(reply, "s", !std::strcmp(property, "Name") ? "Velkwin" : VELKWIN_VERSION);
}

int PropRealms(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
               sd_bus_error *) {
  int rc = sd_bus_message_open_container(reply, 'a', "o");
  // Lists all known realms, whether joined or just discovered, in path order.
  for (const auto &[path, r] : g_realms) sd_bus_message_append(reply, "o", path.c_str());
  return rc < 0 ? rc : sd_bus_message_close_container(reply);
}

// An empty success, so a client that makes these calls as part of its routine can go on.
int Ignore(sd_bus_message *m, void *, sd_bus_error *) { return sd_bus_reply_method_return(m, ""); }

// The type strings are a contract with the handlers: "sa{sv}" is what Discover reads, and "iao" is
// what ReplyRealms appends. A change on one side needs the same change on the other.
const sd_bus_vtable kProviderVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("Discover", "sa{sv}", SD_BUS_PARAM(string) SD_BUS_PARAM(options),
                             "iao", SD_BUS_PARAM(relevance) SD_BUS_PARAM(realm), Discover,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("Name", "s", PropProviderName, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Version", "s", PropProviderName, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Realms", "ao", PropRealms, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_VTABLE_END};

// The Diagnostics entry makes the signal visible to introspection; Diagnostic sends it by name, so
// name and "ss" must stay the same in both places.
const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Cancel", "s", "", NotSupported, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLocale", "s", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Release", "", "", Ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL_WITH_NAMES("Diagnostics", "ss", SD_BUS_PARAM(data) SD_BUS_PARAM(operation), 0),
    SD_BUS_VTABLE_END};

// Configured is the one property here marked as emitting changes, and SetConfigured sends that
// signal. The others are CONST, so clients may cache them for the object's lifetime.
const sd_bus_vtable kRealmVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Name", "s", PropRealmString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Configured", "s", PropRealmString, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Details", "a(ss)", PropDetails, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedInterfaces", "as", PropSupportedInterfaces, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("LoginFormats", "as", PropLoginFormats, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("LoginPolicy", "s", PropRealmString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("PermittedLogins", "as", PropEmptyList, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD_WITH_NAMES("Deconfigure", "a{sv}", SD_BUS_PARAM(options), "", , Deconfigure,
                             SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ChangeLoginPolicy", "sasasa{sv}", "", NotSupported, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kKerberosVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("RealmName", "s", PropRealmString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("DomainName", "s", PropRealmString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// Join is UNPRIVILEGED just so that the call reaches its handler, which then checks for root
// itself.
const sd_bus_vtable kMembershipVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("SuggestedAdministrator", "s", PropRealmString, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedJoinCredentials", "a(ss)", PropCredentials, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("SupportedLeaveCredentials", "a(ss)", PropCredentials, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD_WITH_NAMES("Join", "(ssv)a{sv}", SD_BUS_PARAM(credentials) SD_BUS_PARAM(options),
                             "", , Join, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Leave", "(ssv)a{sv}", "", NotSupported, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// The realm objects: the known ones exist, listed as children of the base
// so that introspection finds them (callers have no ObjectManager).
int FindRealm(sd_bus *, const char *path, const char *, void *, void **found, sd_bus_error *) {
  // Returning 0 tells sd-bus that no such object exists. found stays null because the handlers and
  // getters look the realm up by path, not through user data.
  if (!RealmAt(path)) return 0;
  *found = nullptr;
  return 1;
}

int ListRealms(sd_bus *, const char *, void *, char ***nodes, sd_bus_error *) {
  // One slot more than there are realms, and calloc zeroes it, which gives the null that ends the
  // list: two realms take three slots. sd-bus frees both the strings and the array, so each must
  // be separately allocated.
  char **list = static_cast<char **>(calloc(g_realms.size() + 1, sizeof(char *)));
  if (!list) return -ENOMEM;
  size_t i = 0;
  for (const auto &[path, r] : g_realms) list[i++] = strdup(path.c_str());
  *nodes = list;
  return 1;
}

// The membership this appliance has now, as velkwin status tells it.
void LoadStatus() {
  // Runs velkwin and waits for it, which is acceptable here because the loop has not started and
  // no client is waiting. On failure nothing is marked as configured.
  std::string out;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("KRB5CCNAME");
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(fds[1], 1);
    dup2(null, 2);
    execl(g_velkwin.c_str(), g_velkwin.c_str(), "status", "--json", static_cast<char *>(nullptr));
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and the read loop would never see the
  // end of the output.
  close(fds[1]);
  char buf[4096];
  // Goes on after an interrupted read and stops at the end or another error. Reading comes before
  // waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  std::string realm = JsonString(out, "realm");
  // Before the bus: nothing to announce yet.
  if (JsonTrue(out, "joined") && JsonTrue(out, "ads") && !realm.empty())
    g_realms[AddRealm(realm)].configured = true;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option given last, without its value, falls through to the usage text and status 2, like
    // an unknown one.
    if (a == "--velkwin" && i + 1 < argc) {
      g_velkwin = argv[++i];
    } else if (a == "--leave-workgroup" && i + 1 < argc) {
      g_workgroup = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: velkrealmd [--velkwin PATH] [--leave-workgroup NAME]\n"
                   "The realm service of the web console's \"Join domain\", on the system bus.\n");
      return 2;
    }
  }
  // Children and the signals that end the service are events of the loop.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigaddset(&chld, SIGTERM);
  sigaddset(&chld, SIGINT);
  // sd-event takes these signals from its own descriptor, which requires them to be blocked;
  // sd_event_add_child and sd_event_add_signal depend on it.
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  // If velkwin ends before reading its input, the write in Start then fails with an error instead
  // of killing the service.
  signal(SIGPIPE, SIG_IGN);

  LoadStatus();
  int rc = sd_event_default(&g_event);
  if (rc >= 0) rc = sd_bus_open_system(&g_bus);
  if (rc < 0) {
    std::fprintf(stderr, "velkrealmd: the system bus: %s\n", strerror(-rc));
    return 1;
  }
  // The objects are registered before the bus name is requested, so a client that sees the name
  // appear finds them ready.
  sd_bus_add_object_vtable(g_bus, nullptr, kManager, kProvider, kProviderVtable, nullptr);
  sd_bus_add_object_vtable(g_bus, nullptr, kManager, kService, kServiceVtable, nullptr);
  sd_bus_add_fallback_vtable(g_bus, nullptr, kRealmsBase, kRealmIface, kRealmVtable, FindRealm,
                             nullptr);
  sd_bus_add_fallback_vtable(g_bus, nullptr, kRealmsBase, kKerberos, kKerberosVtable, FindRealm,
                             nullptr);
  sd_bus_add_fallback_vtable(g_bus, nullptr, kRealmsBase, kMembership, kMembershipVtable,
                             FindRealm, nullptr);
  sd_bus_add_node_enumerator(g_bus, nullptr, kRealmsBase, ListRealms, nullptr);
  // Without the name clients cannot reach the service, so failing to get it, for instance because
  // another process owns it, ends the program.
  rc = sd_bus_request_name(g_bus, kBusName, 0);
  if (rc < 0) {
    std::fprintf(stderr, "velkrealmd: could not own %s: %s\n", kBusName, strerror(-rc));
    return 1;
  }
  sd_bus_attach_event(g_bus, g_event, SD_EVENT_PRIORITY_NORMAL);
  // A null handler makes sd-event leave the loop when the signal comes, so SIGTERM and SIGINT both
  // end in the orderly shutdown below.
  sd_event_add_signal(g_event, nullptr, SIGTERM, nullptr, nullptr);
  sd_event_add_signal(g_event, nullptr, SIGINT, nullptr, nullptr);
  rc = sd_event_loop(g_event);
  // Flushing sends replies and signals still queued before the connection closes; the event loop
  // is released after the bus that was attached to it.
  sd_bus_flush_close_unref(g_bus);
  sd_event_unref(g_event);
  return rc < 0 ? 1 : 0;
}
