// Re-entrancy guard. Python code can run in the middle of a call (a caller's
// __float__ or __index__, a pipeline stage calling back), so each object carries a
// borrow flag: methods that change state hold it exclusively, queries hold it shared.
#pragma once

#include "kit/errors.hpp"
#include "kit/python.hpp"

namespace vorla::kit {

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(Py_ssize_t& flag) : flag_(flag) {
        if (flag_ != 0) raise_runtime_error("Already borrowed");
        flag_ = -1;
    }
    ~ExclusiveBorrow() { flag_ = 0; }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    Py_ssize_t& flag_;
};

class SharedBorrow {
public:
    explicit SharedBorrow(Py_ssize_t& flag) : flag_(&flag) {
        if (*flag_ < 0) raise_runtime_error("Already mutably borrowed");
        ++*flag_;
    }
    SharedBorrow(SharedBorrow&& o) noexcept : flag_(o.flag_) { o.flag_ = nullptr; }
    ~SharedBorrow() {
        if (flag_ != nullptr) --*flag_;
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    Py_ssize_t* flag_;
};

}  // namespace vorla::kit
