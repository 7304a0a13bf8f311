#pragma once
// The worker threads behind dispatch and operation queues. The pool grows when every worker is
// busy (work that blocks waiting for other work must not starve it) and idle workers linger.
#include <functional>

namespace plat::detail {

class WorkerPool {
public:
    static WorkerPool& shared();
    // Runs `job` on a worker. The caller has already counted it busy on the process clock; the
    // worker releases that count when the job returns.
    void submit(std::function<void()> job, int priority);
    int threadCount() const;
    // Workers waiting for a job: a worker whose job has returned counts only once it waits again.
    int idleCount() const;
    // From now on idle workers stay instead of ending. A leak check at the end of a run calls
    // it first: a worker caught ending mid-check can crash the checker.
    void keepIdleWorkers();

private:
    WorkerPool();
    struct Impl;
    Impl* impl_; // lives for the process: workers may outlast static destruction
};

} // namespace plat::detail
