// A fake kernel symbol table for import resolution: every name is present
// with a unique address until a test removes it, and the few routines that
// resolution itself calls (printk, set_memory_*) are real recorders.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/Types.h"

namespace host {

struct MemoryProtectionCall {
    std::string routine;  // "set_memory_nx", ...
    uptr address;
    int pages;
    bool operator==(const MemoryProtectionCall&) const = default;
};

class FakeKernel {
public:
    // Installs itself as hobix::gSymbolLookup; the previous one comes back at
    // destruction.
    FakeKernel();
    ~FakeKernel();
    FakeKernel(const FakeKernel&) = delete;
    FakeKernel& operator=(const FakeKernel&) = delete;

    void Remove(const std::string& name) { absent_.insert(name); }
    void Place(const std::string& name, uptr address) { placed_[name] = address; }
    // The address the lookup gives (or would give) for name, even if removed.
    uptr AddressOf(const std::string& name);
    // The name whose address is address, or "" for none.
    std::string NameAt(uptr address) const;

    const std::vector<MemoryProtectionCall>& ProtectionCalls() const { return protection_; }
    void FailSetMemoryRw(int error) { rwError_ = error; }

    static uptr Lookup(const char* name);
    static int SetMemoryRo(unsigned long address, int pages);
    static int SetMemoryX(unsigned long address, int pages);
    static int SetMemoryNx(unsigned long address, int pages);
    static int SetMemoryRw(unsigned long address, int pages);

private:
    static FakeKernel* current_;
    int Record(const char* routine, unsigned long address, int pages, int result);

    std::set<std::string> absent_;
    std::map<std::string, uptr> placed_;
    std::map<std::string, uptr> assigned_;
    uptr nextAddress_;
    std::vector<MemoryProtectionCall> protection_;
    int rwError_ = 0;
    uptr (*previousLookup_)(const char*);
};

}  // namespace host
