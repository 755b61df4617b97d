#pragma once

namespace qv {

// std::visit over a variant with one lambda per alternative: Overloaded{[](A&) {}, [](B&) {}}.
// The deduction guide is spelled out because clang before 17 does not deduce aggregates.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace qv
