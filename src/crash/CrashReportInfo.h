/*
 * Carries the values of a decoded crash report in plain value classes, filled once by their
 * constructors and read through const accessors. The classes nest by value: a thread or an
 * exception holds frames, a frame may hold a symbol, and a machine or an image may hold a
 * processor, so copying a thread copies its whole stack. Accessors for strings, vectors and
 * optionals return references into the object, which must outlive their use. No class has a
 * default constructor, so a missing section has to be expressed by an optional or an empty vector
 * around it.
 */
#pragma once
// The immutable sections of a decoded crash report. Absent optional values are empty optionals;
// times are seconds since 1970.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace crash {

// The operating system and the architecture stay plain integers that nothing here checks, so a
// code unknown to the reader of this object arrives unchanged and has to be handled there.
class ReduvoCrashReportSystemInfo {
public:
    // The timestamp is stored as given: a report's 0 must become an empty optional before this
    // call, since a 0 passed here stays a present value and reads as the start of 1970.
    ReduvoCrashReportSystemInfo(int operatingSystem, std::string operatingSystemVersion,
                                std::optional<std::string> operatingSystemBuild, int architecture,
                                std::optional<int64_t> timestamp)
        : operatingSystem_(operatingSystem), operatingSystemVersion_(std::move(operatingSystemVersion)),
          operatingSystemBuild_(std::move(operatingSystemBuild)), architecture_(architecture),
          timestamp_(timestamp) {}
    int operatingSystem() const { return operatingSystem_; }
    const std::string& operatingSystemVersion() const { return operatingSystemVersion_; }
    const std::optional<std::string>& operatingSystemBuild() const { return operatingSystemBuild_; }
    int architecture() const { return architecture_; }
    const std::optional<int64_t>& timestamp() const { return timestamp_; } // none when the report says 0

private:
    int operatingSystem_;
    std::string operatingSystemVersion_;
    std::optional<std::string> operatingSystemBuild_;
    int architecture_;
    std::optional<int64_t> timestamp_;
};

// Declared ahead of the machine and image classes because an optional member needs the complete
// type.
class ReduvoCrashReportProcessorInfo {
public:
    // Type and subtype are neighbours of the same integer type, so swapped arguments compile
    // without a warning.
    ReduvoCrashReportProcessorInfo(int typeEncoding, uint64_t type, uint64_t subtype)
        : typeEncoding_(typeEncoding), type_(type), subtype_(subtype) {}
    int typeEncoding() const { return typeEncoding_; }
    uint64_t type() const { return type_; }
    uint64_t subtype() const { return subtype_; }

private:
    int typeEncoding_;
    uint64_t type_;
    uint64_t subtype_;
};

// The model and the processor can be absent independently of each other, while the two counts have
// no absent state: a 0 there cannot be told from an unknown count.
class ReduvoCrashReportMachineInfo {
public:
    // The processor is copied, not moved, as it is three integers and a move would save nothing.
    ReduvoCrashReportMachineInfo(std::optional<std::string> modelName,
                                 std::optional<ReduvoCrashReportProcessorInfo> processorInfo,
                                 uint64_t processorCount, uint64_t logicalProcessorCount)
        : modelName_(std::move(modelName)), processorInfo_(processorInfo), processorCount_(processorCount),
          logicalProcessorCount_(logicalProcessorCount) {}
    const std::optional<std::string>& modelName() const { return modelName_; }
    // Test this before dereferencing it, as reading an empty optional with * or -> is undefined.
    const std::optional<ReduvoCrashReportProcessorInfo>& processorInfo() const { return processorInfo_; }
    uint64_t processorCount() const { return processorCount_; }
    uint64_t logicalProcessorCount() const { return logicalProcessorCount_; }

private:
    std::optional<std::string> modelName_;
    std::optional<ReduvoCrashReportProcessorInfo> processorInfo_;
    uint64_t processorCount_;
    uint64_t logicalProcessorCount_;
};

class ReduvoCrashReportApplicationInfo {
public:
    // The first two arguments are both strings and only their order tells the identifier from the
    // version.
    ReduvoCrashReportApplicationInfo(std::string applicationIdentifier, std::string applicationVersion,
                                     std::optional<std::string> applicationMarketingVersion)
        : applicationIdentifier_(std::move(applicationIdentifier)),
          applicationVersion_(std::move(applicationVersion)),
          applicationMarketingVersion_(std::move(applicationMarketingVersion)) {}
    const std::string& applicationIdentifier() const { return applicationIdentifier_; }
    const std::string& applicationVersion() const { return applicationVersion_; }
    const std::optional<std::string>& applicationMarketingVersion() const {
        return applicationMarketingVersion_;
    }

private:
    std::string applicationIdentifier_;
    std::string applicationVersion_;
    std::optional<std::string> applicationMarketingVersion_;
};

// Names, path and start time may be missing, but both process IDs are always present, so code that
// needs a key for the process should use the ID.
class ReduvoCrashReportProcessInfo {
public:
    // The IDs are unsigned and 64 bits wide: a negative pid_t converts silently, -1 becoming
    // 18446744073709551615.
    ReduvoCrashReportProcessInfo(std::optional<std::string> processName, uint64_t processID,
                                 std::optional<std::string> processPath,
                                 std::optional<int64_t> processStartTime,
                                 std::optional<std::string> parentProcessName, uint64_t parentProcessID,
                                 bool native)
        : processName_(std::move(processName)), processID_(processID), processPath_(std::move(processPath)),
          processStartTime_(processStartTime), parentProcessName_(std::move(parentProcessName)),
          parentProcessID_(parentProcessID), native_(native) {}
    const std::optional<std::string>& processName() const { return processName_; }
    uint64_t processID() const { return processID_; }
    const std::optional<std::string>& processPath() const { return processPath_; }
    const std::optional<int64_t>& processStartTime() const { return processStartTime_; }
    const std::optional<std::string>& parentProcessName() const { return parentProcessName_; }
    uint64_t parentProcessID() const { return parentProcessID_; }
    bool native() const { return native_; }

private:
    std::optional<std::string> processName_;
    uint64_t processID_;
    std::optional<std::string> processPath_;
    std::optional<int64_t> processStartTime_;
    std::optional<std::string> parentProcessName_;
    uint64_t parentProcessID_;
    bool native_;
};

class ReduvoCrashReportSignalInfo {
public:
    ReduvoCrashReportSignalInfo(std::string name, std::string code, uint64_t address)
        : name_(std::move(name)), code_(std::move(code)), address_(address) {}
    const std::string& name() const { return name_; }
    const std::string& code() const { return code_; }
    // An ordinary number with no absent state; 0 is also what an access through a null pointer
    // reports.
    uint64_t address() const { return address_; }

private:
    std::string name_;
    std::string code_;
    uint64_t address_;
};

class ReduvoCrashReportMachExceptionInfo {
public:
    ReduvoCrashReportMachExceptionInfo(uint64_t type, std::vector<uint64_t> codes)
        : type_(type), codes_(std::move(codes)) {}
    uint64_t type() const { return type_; }
    // Any length is accepted, including none, so check the size before indexing; the order is the
    // one passed in.
    const std::vector<uint64_t>& codes() const { return codes_; }

private:
    uint64_t type_;
    std::vector<uint64_t> codes_;
};

class ReduvoCrashReportSymbolInfo {
public:
    ReduvoCrashReportSymbolInfo(std::string symbolName, uint64_t startAddress, uint64_t endAddress)
        : symbolName_(std::move(symbolName)), startAddress_(startAddress), endAddress_(endAddress) {}
    const std::string& symbolName() const { return symbolName_; }
    uint64_t startAddress() const { return startAddress_; }
    // Test for 0 before computing a length: with a start of 0x1000 and an end of 0, end minus
    // start wraps to 0xfffffffffffff000.
    uint64_t endAddress() const { return endAddress_; } // 0 when the report has none

private:
    std::string symbolName_;
    uint64_t startAddress_;
    uint64_t endAddress_;
};

// The address is always known and the symbol is not, so a frame without a symbol is still a valid
// frame. With a symbol starting at 0x401200, an instruction pointer of 0x401234 lies 0x34 bytes
// into it.
class ReduvoCrashReportStackFrameInfo {
public:
    ReduvoCrashReportStackFrameInfo(uint64_t instructionPointer,
                                    std::optional<ReduvoCrashReportSymbolInfo> symbolInfo)
        : instructionPointer_(instructionPointer), symbolInfo_(std::move(symbolInfo)) {}
    uint64_t instructionPointer() const { return instructionPointer_; }
    const std::optional<ReduvoCrashReportSymbolInfo>& symbolInfo() const { return symbolInfo_; }

private:
    uint64_t instructionPointer_;
    std::optional<ReduvoCrashReportSymbolInfo> symbolInfo_;
};

// Registers are kept by name instead of by position, so one list type serves every architecture;
// finding a register means comparing names.
class ReduvoCrashReportRegisterInfo {
public:
    ReduvoCrashReportRegisterInfo(std::string registerName, uint64_t registerValue)
        : registerName_(std::move(registerName)), registerValue_(registerValue) {}
    const std::string& registerName() const { return registerName_; }
    uint64_t registerValue() const { return registerValue_; }

private:
    std::string registerName_;
    uint64_t registerValue_;
};

class ReduvoCrashReportThreadInfo {
public:
    ReduvoCrashReportThreadInfo(int64_t threadNumber,
                                std::vector<ReduvoCrashReportStackFrameInfo> stackFrames, bool crashed,
                                std::vector<ReduvoCrashReportRegisterInfo> registers)
        : threadNumber_(threadNumber), stackFrames_(std::move(stackFrames)), crashed_(crashed),
          registers_(std::move(registers)) {}
    int64_t threadNumber() const { return threadNumber_; }
    const std::vector<ReduvoCrashReportStackFrameInfo>& stackFrames() const { return stackFrames_; }
    // Each thread carries its own flag and nothing here enforces that exactly one thread has it
    // set.
    bool crashed() const { return crashed_; }
    // May be empty, and is not tied to the crashed flag by this class.
    const std::vector<ReduvoCrashReportRegisterInfo>& registers() const { return registers_; }

private:
    int64_t threadNumber_;
    std::vector<ReduvoCrashReportStackFrameInfo> stackFrames_;
    bool crashed_;
    std::vector<ReduvoCrashReportRegisterInfo> registers_;
};

class ReduvoCrashReportBinaryImageInfo {
public:
    // The UUID bytes (an ELF build-id here) become two lower-case hex digits per byte, in order.
    ReduvoCrashReportBinaryImageInfo(std::optional<ReduvoCrashReportProcessorInfo> codeType,
                                     uint64_t baseAddress, uint64_t size, std::string name,
                                     const std::optional<std::vector<uint8_t>>& uuid);
    const std::optional<ReduvoCrashReportProcessorInfo>& codeType() const { return codeType_; }
    uint64_t imageBaseAddress() const { return imageBaseAddress_; }
    // To test whether an address is inside the image, compare address minus base with the size,
    // which cannot overflow as base plus size can: for base 0x400000 and size 0x1000, 0x400fff
    // gives 0xfff and is inside, 0x401000 gives 0x1000 and is outside.
    uint64_t imageSize() const { return imageSize_; }
    const std::string& imageName() const { return imageName_; }
    bool hasImageUUID() const { return imageUUID_.has_value(); }
    const std::optional<std::string>& imageUUID() const { return imageUUID_; }

private:
    std::optional<ReduvoCrashReportProcessorInfo> codeType_;
    uint64_t imageBaseAddress_;
    uint64_t imageSize_;
    std::string imageName_;
    // Kept as text, so its length is twice the byte count: a 20-byte build-id takes 40 characters,
    // not the 32 of a 16-byte UUID.
    std::optional<std::string> imageUUID_;
};

class ReduvoCrashReportExceptionInfo {
public:
    // The frames may be left out; the list is then empty, which looks the same as a backtrace with
    // no frames.
    ReduvoCrashReportExceptionInfo(std::string exceptionName, std::string exceptionReason,
                                   std::vector<ReduvoCrashReportStackFrameInfo> stackFrames = {})
        : exceptionName_(std::move(exceptionName)), exceptionReason_(std::move(exceptionReason)),
          stackFrames_(std::move(stackFrames)) {}
    const std::string& exceptionName() const { return exceptionName_; }
    const std::string& exceptionReason() const { return exceptionReason_; }
    const std::vector<ReduvoCrashReportStackFrameInfo>& stackFrames() const { return stackFrames_; }

private:
    std::string exceptionName_;
    std::string exceptionReason_;
    std::vector<ReduvoCrashReportStackFrameInfo> stackFrames_;
};

} // namespace crash
