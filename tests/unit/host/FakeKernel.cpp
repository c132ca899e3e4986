/*
 * Answers the runtime's symbol lookups from a per-test table of names and addresses, and logs the
 * page-protection calls made through it. The constructor hooks the static Lookup into
 * hobix::gSymbolLookup, and Lookup reaches the instance through current_, so only one FakeKernel
 * may be alive at a time and it must exist before resolution starts. Names nobody placed get
 * made-up addresses, which identify a name but must not be called.
 */
#include "host/FakeKernel.h"

#include "host/HostBackend.h"
#include "runtime/Imports.h"

namespace host {

FakeKernel* FakeKernel::current_ = nullptr;

namespace {
// A second print routine, so a test can tell "printk" from "_printk".
int LegacyPrintk(const char* format, ...) {
    (void)format;
    return 0;
}
}  // namespace

FakeKernel::FakeKernel()
    // Fake addresses sit just past the stub table: within rel32 reach of it.
    : nextAddress_(reinterpret_cast<uptr>(gDynSymTable) + 0x100000), previousLookup_(hobix::gSymbolLookup) {
    current_ = this;
    hobix::gSymbolLookup = &FakeKernel::Lookup;
    Place("_printk", reinterpret_cast<uptr>(&CapturePrintk));
    Place("printk", reinterpret_cast<uptr>(&LegacyPrintk));
    Place("set_memory_ro", reinterpret_cast<uptr>(&FakeKernel::SetMemoryRo));
    Place("set_memory_x", reinterpret_cast<uptr>(&FakeKernel::SetMemoryX));
    Place("set_memory_nx", reinterpret_cast<uptr>(&FakeKernel::SetMemoryNx));
    Place("set_memory_rw", reinterpret_cast<uptr>(&FakeKernel::SetMemoryRw));
    CapturedLog().clear();
}

FakeKernel::~FakeKernel() {
    hobix::gSymbolLookup = previousLookup_;
    current_ = nullptr;
}

uptr FakeKernel::AddressOf(const std::string& name) {
    if (auto placed = placed_.find(name); placed != placed_.end()) return placed->second;
    auto [it, added] = assigned_.emplace(name, nextAddress_);
    // Steps of 16 keep the addresses distinct: the first unplaced name gets gDynSymTable +
    // 0x100000, the next gDynSymTable + 0x100010, and a repeated name its earlier address.
    if (added) nextAddress_ += 16;
    return it->second;
}

std::string FakeKernel::NameAt(uptr address) const {
    for (const auto& [name, at] : placed_)
        if (at == address) return name;
    for (const auto& [name, at] : assigned_)
        if (at == address) return name;
    return "";
}

uptr FakeKernel::Lookup(const char* name) {
    FakeKernel& self = *current_;
    // Removal is tested first, so it hides placed names as well as assigned ones.
    if (self.absent_.count(name)) return 0;
    return self.AddressOf(name);
}

int FakeKernel::Record(const char* routine, unsigned long address, int pages, int result) {
    protection_.push_back({routine, address, pages});
    return result;
}

int FakeKernel::SetMemoryRo(unsigned long a, int p) { return current_->Record("set_memory_ro", a, p, 0); }
int FakeKernel::SetMemoryX(unsigned long a, int p) { return current_->Record("set_memory_x", a, p, 0); }
int FakeKernel::SetMemoryNx(unsigned long a, int p) { return current_->Record("set_memory_nx", a, p, 0); }
// A call that fails with rwError_ is still recorded.
int FakeKernel::SetMemoryRw(unsigned long a, int p) { return current_->Record("set_memory_rw", a, p, current_->rwError_); }

}  // namespace host
