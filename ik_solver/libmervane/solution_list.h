// Solution records and the fixed-capacity list the solver fills.
//
// A record holds one entry per joint (offset, factor of the free parameter,
// free index) and the list of free joints. The list keeps records in the
// order they were added and never allocates: an IK call cannot produce more
// than MAX_SOLUTIONS records (four arm branches, two j4 candidates each, at
// most four records per candidate).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>

#include "ik_solver/libmervane/constants.h"

namespace quorvel::mervane {

inline constexpr std::size_t NUM_JOINTS = 6;
inline constexpr std::size_t MAX_SOLUTIONS = 32;

// One joint of a solution record: value = offset + factor * t, where t is the
// free parameter at position `freeind` of the free-joint list, else offset.
template <typename T>
struct IkSingleDOFSolutionBase {
  T fmul = 0;
  T foffset = 0;
  signed char freeind = -1;
  unsigned char jointtype = 0x01;
  unsigned char maxsolutions = 1;
  unsigned char indices[5] = {255, 255, 255, 255, 255};
};

template <typename T>
class IkSolution {
 public:
  IkSolution() = default;
  IkSolution(std::span<const IkSingleDOFSolutionBase<T>> joints, std::span<const int> free)
      : joints_{Checked(joints, free)[0], joints[1], joints[2], joints[3], joints[4], joints[5]},
        nfree_(free.size()) {
    if (!free.empty()) std::copy(free.begin(), free.end(), free_.begin());
  }

  // Evaluates the record; `freevalues` holds one value per free joint and may
  // be null when the record has none. A joint that follows a free parameter is
  // brought once into (-pi, pi].
  void GetSolution(T* solution, const T* freevalues) const {
    for (std::size_t i = 0; i < NUM_JOINTS; ++i) {
      const auto& j = joints_[i];
      if (j.freeind < 0) {
        solution[i] = j.foffset;
        continue;
      }
      solution[i] = WrapAngle(freevalues[j.freeind] * j.fmul + j.foffset);
    }
  }

  std::span<const int> GetFree() const { return {free_.data(), nfree_}; }
  std::size_t GetDOF() const { return NUM_JOINTS; }
  const IkSingleDOFSolutionBase<T>& GetJoint(std::size_t i) const { return joints_.at(i); }

 private:
  // The joints once both sizes are known to fit; each member is then copied
  // straight from them, without a default value first.
  static std::span<const IkSingleDOFSolutionBase<T>> Checked(
      std::span<const IkSingleDOFSolutionBase<T>> joints, std::span<const int> free) {
    if (joints.size() != NUM_JOINTS || free.size() > NUM_JOINTS)
      throw std::length_error("solution record has the wrong size");
    return joints;
  }

  std::array<IkSingleDOFSolutionBase<T>, NUM_JOINTS> joints_{};
  std::array<int, NUM_JOINTS> free_{};
  std::size_t nfree_ = 0;
};

// What the solver needs of a solution list.
template <typename T>
class IkSolutionListBase {
 public:
  virtual ~IkSolutionListBase() = default;
  // Copies the record to the end of the list and returns its index.
  virtual std::size_t AddSolution(std::span<const IkSingleDOFSolutionBase<T>> joints,
                                  std::span<const int> free) = 0;
  virtual const IkSolution<T>& GetSolution(std::size_t index) const = 0;
  virtual std::size_t GetNumSolutions() const = 0;
  virtual void Clear() = 0;
};

template <typename T, std::size_t Capacity = MAX_SOLUTIONS>
class IkSolutionList final : public IkSolutionListBase<T> {
 public:
  std::size_t AddSolution(std::span<const IkSingleDOFSolutionBase<T>> joints,
                          std::span<const int> free) override {
    if (size_ == Capacity) throw std::length_error("solution list is full");
    std::construct_at(record(size_), joints, free);
    return size_++;
  }
  const IkSolution<T>& GetSolution(std::size_t index) const override {
    if (index >= size_) throw std::runtime_error("GetSolution index is invalid");
    return *std::launder(reinterpret_cast<const IkSolution<T>*>(storage_ + index * sizeof(IkSolution<T>)));
  }
  std::size_t GetNumSolutions() const override { return size_; }
  void Clear() override { size_ = 0; }

 private:
  // Records are constructed in place as they are added, so that a new list
  // costs nothing to set up.
  static_assert(std::is_trivially_destructible_v<IkSolution<T>>);
  IkSolution<T>* record(std::size_t index) {
    return reinterpret_cast<IkSolution<T>*>(storage_ + index * sizeof(IkSolution<T>));
  }
  alignas(IkSolution<T>) unsigned char storage_[Capacity * sizeof(IkSolution<T>)];
  std::size_t size_ = 0;
};

}  // namespace quorvel::mervane
