/*
 * Supplies the command line's help texts, its version line and a parser for numeric options.
 * CommandHelp() picks the text for a command name, and ProgramHelp() lists the commands it knows.
 * Nothing here prints or exits: the functions hand back a string, a bool or a Result and leave the
 * rest to the caller. Option names, defaults and exit statuses are written out in the texts, so a
 * change to a command's behaviour has to be repeated here.
 */
#include "extension/main/cli.h"

#include <sys/utsname.h>

#include <charconv>

#include <fmt/format.h>

#include "core/useragent/useragent.h"
#include "platform/locations/locations.h"
#include "wendrow_commit.h"

namespace wendrowcli {

namespace {

std::string runHelp() {
  // The three placeholders are filled by position: state folder, runtime folder, log folder. A new
  // one needs its argument at the matching place. The other defaults, such as 0x5a57 and 5257, are
  // plain text and do not follow any constant.
  return fmt::format(
      "usage: Wendrow run --profile FILE [options]\n"
      "\n"
      "Brings the tunnel of the profile up and keeps it up until SIGTERM, SIGINT or SIGHUP,\n"
      "then removes every route, rule, resolver and kill-switch change it made.\n"
      "\n"
      "options:\n"
      "  --profile FILE        the profile (JSON, owned by root, mode 600; see the README)\n"
      "  --state-dir DIR       persistent state (default {}; the core's folder is DIR/core)\n"
      "  --runtime-dir DIR     lock, status and socket folder (default {})\n"
      "  --socket PATH         the app-message socket, an absolute path (default RUNTIME-DIR/app.sock)\n"
      "  --allow-user NAME|UID a user besides root who may send app messages (repeatable)\n"
      "  --tun NAME            the TUN device (default wendrow0)\n"
      "  --mark N              the core's socket mark, 1 to 4294967295 (default 0x5a57)\n"
      "  --table N             our routing table, 256 to 4294967295 (default 5257)\n"
      "  --rule-priority N     the first of our two rules' priorities, 1 to 31999 (default 5250)\n"
      "  --resolv-conf PATH    the resolver file to manage (default /etc/resolv.conf, or\n"
      "                        /etc/netns/NS/resolv.conf inside the named namespace NS)\n"
      "  --no-dns              leave the resolver file alone\n"
      "  --log-folder DIR      the log files' folder (default {})\n"
      "\n"
      "Exit status: 0 stopped by a signal, 1 the tunnel did not start, 2 unusable options or\n"
      "profile, 3 the tunnel ended on its own.\n",
      locations::StateRoot(), locations::RuntimeDir(), locations::ExtensionLogFolder());
}

std::string statusHelp() {
  // The text has no placeholder but still goes through fmt, so a literal brace added here would
  // have to be doubled.
  return fmt::format(
      "usage: Wendrow status [--json] [--runtime-dir DIR] [--state-dir DIR]\n"
      "\n"
      "Tells whether a tunnel is up in this network namespace: its server (host:port), TUN\n"
      "device, kill switch, UDP, bytes sent and received (refreshed every second), and the last\n"
      "error of a start or a stop.  --json prints one JSON object instead.\n"
      "\n"
      "Exit status: 0 a tunnel is up, 3 none is, 2 unusable options.\n");
}

std::string downHelp() {
  return fmt::format(
      "usage: Wendrow down [--runtime-dir DIR] [--state-dir DIR] [--tun NAME] [--table N]\n"
      "                    [--rule-priority N] [--resolv-conf PATH | --no-dns]\n"
      "\n"
      "Removes what a Wendrow run left in this network namespace after it ended without\n"
      "cleaning up (a crash, a kill, a failed start with the kill switch on): its rules,\n"
      "routes, resolver file and kill-switch table.  Give the options the run had.  Refused\n"
      "while a Wendrow runs here: stop it instead.\n"
      "\n"
      "Exit status: 0 nothing of Wendrow's is left, 1 something could not be removed or a\n"
      "Wendrow runs, 2 unusable options.\n");
}

std::string messageHelp() {
  // The doubled braces in the splitTunnel sample come out single, giving
  // {"splitTunnel":{"mode":"manual",...}}. The single quotes around it are for the user's shell,
  // which would otherwise strip the double quotes.
  return fmt::format(
      "usage: Wendrow message [--socket PATH] TEXT\n"
      "\n"
      "Sends TEXT to the running tunnel as the app would and prints the answer, e.g.\n"
      "  reapplyTunnelSettings\n"
      "  fetchLastDisconnectDetailedJsonError\n"
      "  '{{\"splitTunnel\":{{\"mode\":\"manual\",\"userIps\":[\"198.51.100.9\"]}}}}'\n"
      "The socket defaults to {}.\n"
      "\n"
      "Exit status: 0 answered, 1 not answered or refused, 2 unusable options.\n",
      locations::MessageSocket());
}

std::string checkHelp() {
  // Returned without fmt, unlike the other command texts, so a {} added here would be printed as
  // it stands.
  return "usage: Wendrow check --profile FILE\n"
         "\n"
         "Checks a profile and its tunnel configuration as `Wendrow run` would, and starts\n"
         "nothing: the same checks, the same error texts.  A usable profile is echoed with\n"
         "its secrets masked.\n"
         "\n"
         "Exit status: 0 usable, 2 unusable options, profile or tunnel configuration.\n";
}

std::string lastErrorHelp() {
  return fmt::format(
      "usage: Wendrow last-error [--state-dir DIR]\n"
      "\n"
      "Prints the error of the last failed start or self-stop (code and JSON), or\n"
      "\"no last error\".  The state folder defaults to {}.\n"
      "\n"
      "Exit status: 0 printed, 1 the stored state cannot be read (a user's; run as root),\n"
      "2 unusable options.\n",
      locations::StateRoot());
}

}  // namespace

std::string ProgramHelp() {
  // Each command listed here has a branch in CommandHelp(); the two must be kept in step, or the
  // closing hint about --help leads nowhere. Status 3 is the one whose meaning depends on the
  // command.
  return "usage: Wendrow COMMAND [options]\n"
         "       Wendrow --version\n"
         "\n"
         "The Zephlin packet-tunnel extension on Linux.\n"
         "\n"
         "commands:\n"
         "  run         bring a profile's tunnel up and keep it up\n"
         "  status      tell whether a tunnel is up, and how it is doing\n"
         "  check       check a profile and its tunnel configuration, starting nothing\n"
         "  down        remove what a run left behind after an unclean end\n"
         "  message     send the running tunnel a message as the app would\n"
         "  last-error  print the error of the last failed start or stop\n"
         "\n"
         "`Wendrow COMMAND --help` describes each command.\n"
         "\n"
         "Exit status: 0 success, 1 failure, 2 unusable command line or profile, 3 (run) the\n"
         "tunnel ended on its own or (status) no tunnel is up.\n";
}

// Matches the exact, case-sensitive name. An unknown command gives "", which a caller can tell
// apart because every known one has a non-empty text.
std::string CommandHelp(std::string_view command) {
  if (command == "run") return runHelp();
  if (command == "status") return statusHelp();
  if (command == "down") return downHelp();
  if (command == "message") return messageHelp();
  if (command == "last-error") return lastErrorHelp();
  if (command == "check") return checkHelp();
  return "";
}

std::string VersionText() {
  const auto id = useragent::currentClientIdentity("");
  utsname u{};
  // The machine name is the running kernel's, for example x86_64; if uname fails, the version line
  // is still produced, with "unknown" in its place.
  const std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
  return fmt::format("Wendrow {} for linux ({}), commit {}\n", id.appVersion, machine, WENDROW_COMMIT);
}

// The bare word help counts too, so an argument that is meant as a value should not be put to this
// test.
bool IsHelpFlag(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

// Reads decimal, or hexadecimal after 0x, and accepts only a number that uses up the whole text
// and lies within min and max, both included. For example "0x5a57" loses its prefix, is read in
// base 16 and gives 23127.
base::Result<uint32_t> ParseRanged(std::string_view option, std::string_view text, uint32_t min, uint32_t max) {
  auto refuse = [&] {
    // Quotes the text as typed, prefix included, so the user recognises it; the limits are shown
    // in decimal.
    return base::Errorf("{} must be a whole number from {} to {} (got \"{}\")", option, min, max, text);
  };
  std::string_view digits = text;
  int base = 10;
  // from_chars does not accept a 0x prefix even in base 16, so it is cut off first. A leading zero
  // alone changes nothing: "010" is ten.
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  // Wider than the result, so 4294967296 is still read correctly and then refused by the
  // comparison with max; from_chars itself reports only what exceeds 64 bits.
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "12abc". A sign or a leading space fails at once, and "0x" alone leaves no digits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v < min || v > max) {
    return refuse();
  }
  // Loses nothing, since v is at most max, which is itself 32 bits wide.
  return static_cast<uint32_t>(v);
}

}  // namespace wendrowcli
