// A poll vote is encrypted under a key bound to the voter's and the poll creator's addresses, and either
// may have used its phone-number or its LID form. This tries the combinations in a fixed order and keeps
// the last failure: the first party, then its alternate; for each, the second party, then its alternate.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvalis::client {

inline constexpr std::string_view kNoPollVoteAddressing = "no poll vote addressing available";

// The last decryption failure; none when no combination could be tried (kNoPollVoteAddressing).
template <class E>
struct PollVoteFailure {
  std::optional<E> last;
};

// `decrypt(first, second)` returns std::expected<Vote, E>.
template <class Decrypt>
auto decrypt_poll_vote_any_addressing(Decrypt&& decrypt, std::string_view first,
                                      std::optional<std::string_view> first_alt,
                                      std::optional<std::string_view> second,
                                      std::optional<std::string_view> second_alt) {
  using Result = std::invoke_result_t<Decrypt&, std::string_view, std::string_view>;
  using Vote = typename Result::value_type;
  using Error = typename Result::error_type;
  using Out = std::expected<Vote, PollVoteFailure<Error>>;

  if (first_alt == first) first_alt.reset();
  if (second_alt && second == second_alt) second_alt.reset();
  PollVoteFailure<Error> failure;
  const std::optional<std::string_view> firsts[] = {first, first_alt};
  for (const auto& f : firsts) {
    if (!f) continue;
    const auto s = second ? second : second_alt;
    if (!s) continue;
    auto r = decrypt(*f, *s);
    if (r) return Out(std::move(*r));
    failure.last.emplace(std::move(r.error()));
    if (second && second_alt) {
      auto again = decrypt(*f, *second_alt);
      if (again) return Out(std::move(*again));
      failure.last.emplace(std::move(again.error()));
    }
  }
  return Out(std::unexpect, std::move(failure));
}

}  // namespace orvalis::client
