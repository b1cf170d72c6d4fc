// Failure rules: matching a call against the rules and counting it.
#include "platform/sim/failure_rules.h"

namespace corvane::platform::sim {
namespace {

// A rule naming Render or Capture matches only a call whose stream is known. Capture takes
// loopback streams. Render takes non-loopback ones, any render number when render_nth is 0, else
// only that number.
bool stream_matches(const FailureRule& rule, const CallStream& stream) {
  if (rule.stream == StreamKind::Any) return true;
  if (!stream.known) return false;
  if (rule.stream == StreamKind::Capture) return stream.loopback;
  return !stream.loopback && (rule.render_nth == 0 || rule.render_nth == stream.render_number);
}

}  // namespace

bool FailureRules::match(const char* method, const std::wstring& ep, std::int64_t elapsed_ms,
                         const CallStream& stream, RuleHit& hit) {
  for (Counted& r : rules_) {
    if (r.rule.method != method) continue;
    if (!r.rule.endpoint.empty() && r.rule.endpoint != ep) continue;
    if (elapsed_ms < r.rule.from_ms || elapsed_ms >= r.rule.to_ms) continue;
    if (!stream_matches(r.rule, stream)) continue;
    // seen grows for every call that passes the method, endpoint, window and stream tests. This
    // happens even outside the counted range, and in earlier rules that then fall through.
    // Example: nth=3, count=2 answers the 3rd and 4th matching calls; nth=0 answers every one.
    ++r.seen;
    const bool counted =
        r.rule.nth == 0 ||
        (r.seen >= r.rule.nth && (r.rule.count == 0 || r.seen < r.rule.nth + r.rule.count));
    if (!counted) continue;
    hit.odd = r.rule.odd;
    // An odd rule lets the call succeed and gives the odd behaviour instead of an error code.
    hit.result = hit.odd == Odd::None ? r.rule.result : 0;  // S_OK
    hit.delay_ms = r.rule.delay_ms;
    hit.mark = r.rule.mark.empty() ? nullptr : &r.rule.mark;
    return true;
  }
  return false;
}

}  // namespace corvane::platform::sim
