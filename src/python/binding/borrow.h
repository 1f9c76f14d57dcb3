// python/binding — the borrow state of a native object whose methods may wait with the GIL released.
// A waiting method keeps its object borrowed; a second, conflicting use from another thread meanwhile
// fails with RuntimeError "Already borrowed" (exclusive use wanted) or "Already mutably borrowed"
// (shared use wanted while an exclusive one is held). Only touched with the GIL held. See ref.h.
#pragma once
#include "python/binding/ref.h"

#include <optional>
#include <utility>

namespace zelvor::python::bind {

struct BorrowFlag {
    int state = 0;  // > 0: shared borrows; -1: one exclusive borrow
};

class Borrow {
public:
    // Null when the borrow conflicts; RuntimeError is then set.
    static std::optional<Borrow> exclusive(BorrowFlag& flag) {
        if (flag.state != 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
            return std::nullopt;
        }
        flag.state = -1;
        return Borrow(flag);
    }
    static std::optional<Borrow> shared(BorrowFlag& flag) {
        if (flag.state < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return std::nullopt;
        }
        ++flag.state;
        return Borrow(flag);
    }
    Borrow(Borrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    Borrow& operator=(Borrow&&) = delete;
    // Must run with the GIL held.
    ~Borrow() {
        if (flag_ == nullptr) return;
        if (flag_->state < 0) {
            flag_->state = 0;
        } else {
            --flag_->state;
        }
    }

private:
    explicit Borrow(BorrowFlag& flag) : flag_(&flag) {}
    BorrowFlag* flag_;
};

}  // namespace zelvor::python::bind
