#pragma once
// Operations and the queues that run them: a limit on concurrent operations, a suspended
// flag, priorities among ready operations, dependencies and cancellation. Operations run on
// the dispatch worker pool (on the main run loop for mainQueue()). Any thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
public:
    enum class QueuePriority { VeryLow = -8, Low = -4, Normal = 0, High = 4, VeryHigh = 8 };

    Operation();
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    void cancel();
    bool isCancelled() const;
    bool isExecuting() const;
    bool isFinished() const;
    bool isReady() const; // every dependency finished
    void addDependency(std::shared_ptr<Operation> op);
    void removeDependency(const std::shared_ptr<Operation>& op);
    QueuePriority queuePriority() const;
    void setQueuePriority(QueuePriority p);
    void setCompletionBlock(std::function<void()> block); // runs after finishing, on the worker
    void setName(std::string name);
    std::string name() const;
    // Blocks until finished; never call it for an operation of the calling thread's own work.
    void waitUntilFinished();

protected:
    virtual void main() {}
    // An asynchronous operation returns from start() before its work is done and calls
    // finish() itself when it is.
    virtual bool isAsynchronous() const { return false; }
    virtual void start();
    void finish();

private:
    friend class OperationQueue;
    struct State;
    std::shared_ptr<State> state_;
};

// An operation made of blocks, run one after another.
class BlockOperation : public Operation {
public:
    explicit BlockOperation(std::function<void()> block);
    static std::shared_ptr<BlockOperation> create(std::function<void()> block);
    void addExecutionBlock(std::function<void()> block);

protected:
    void main() override;

private:
    std::vector<std::function<void()>> blocks_;
};

class OperationQueue {
public:
    static constexpr int DefaultMaxConcurrentOperationCount = -1;
    static OperationQueue& mainQueue();

    OperationQueue();
    ~OperationQueue(); // cancels what has not started, waits for what has
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    void addOperation(std::shared_ptr<Operation> op);
    std::shared_ptr<BlockOperation> addOperationWithBlock(std::function<void()> block);
    void addOperations(const std::vector<std::shared_ptr<Operation>>& ops, bool waitUntilFinished);

    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count); // -1: as many as the system allows
    bool isSuspended() const;
    void setSuspended(bool suspended); // stops new operations from starting
    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished(); // main queue on the main thread: std::logic_error
    size_t operationCount() const;            // not yet finished
    std::vector<std::shared_ptr<Operation>> operations() const;
    void setName(std::string name);
    std::string name() const;

    struct Impl;

private:
    explicit OperationQueue(bool mainQueue);
    std::shared_ptr<Impl> impl_;
};

} // namespace plat
