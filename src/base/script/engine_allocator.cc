#include "base/script/engine_allocator.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <jsapi.h>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define ZELVOR_ENGINE_ALLOCATOR 1
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zelvor::base::script::detail {

#if ZELVOR_ENGINE_ALLOCATOR
namespace {

// ---- the accounting --------------------------------------------------------------------------------

struct Counted {
    AllocationBudget* budget;
    std::size_t size;
};

// Counted blocks by address, spread over shards so that threads freeing at once seldom meet.
struct Shard {
    std::mutex mutex;
    std::unordered_map<void*, Counted> blocks;
};
constexpr std::size_t kShards = 64;
// Made on first use: an engine run may come before this file's static objects are constructed. Never
// destroyed: an engine still shutting down on a pool thread frees into it while the process exits.
Shard* shards() {
    static Shard* table = new Shard[kShards];
    return table;
}
std::atomic<std::size_t> g_counted{0};  // blocks counted; frees skip the table while it is 0
thread_local AllocationBudget* t_budget = nullptr;

Shard& shard_of(void* p) {
    auto x = reinterpret_cast<std::uintptr_t>(p);
    x ^= x >> 21;
    x *= 0x9E3779B97F4A7C15ull;
    return shards()[x >> 58];
}

std::size_t held(const AllocationBudget& budget) { return budget.used.load(std::memory_order_relaxed); }

// Whether `bytes` more (with `given_back` returned at the same time) may be allocated: always, except
// for a large block that would take the run past its limit outside a collection.
bool fits(AllocationBudget& budget, std::size_t bytes, std::size_t given_back = 0) {
    if (bytes < kRefusableBlockBytes || budget.collecting.load(std::memory_order_relaxed) > 0) return true;
    const std::size_t now = held(budget) - std::min(held(budget), given_back);
    if (bytes <= budget.limit && now <= budget.limit - bytes) return true;
    budget.refused.store(true, std::memory_order_relaxed);
    return false;
}

// Tells the run what its counted memory has come to.
void report(AllocationBudget& budget) {
    const std::size_t now = held(budget);
    if (now > budget.limit && budget.exceeded != nullptr) budget.exceeded(budget.arg);
    if (budget.pressure != nullptr && now >= budget.pressure_mark.load(std::memory_order_relaxed)) {
        budget.pressure_mark.store(std::numeric_limits<std::size_t>::max(), std::memory_order_relaxed);
        budget.pressure(budget.arg);
    }
}

void* count(void* p, AllocationBudget* budget) {
    if (p == nullptr || budget == nullptr) return p;
    const std::size_t size = malloc_usable_size(p);
    budget->used.fetch_add(size, std::memory_order_relaxed);
    {
        Shard& shard = shard_of(p);
        std::lock_guard lock(shard.mutex);
        shard.blocks[p] = Counted{budget, size};
        g_counted.fetch_add(1, std::memory_order_relaxed);
    }
    report(*budget);
    return p;
}

// Takes `p` out of the table, giving its bytes back to its budget; what it was counted as, if anything.
std::optional<Counted> uncount(void* p) {
    if (p == nullptr || g_counted.load(std::memory_order_relaxed) == 0) return std::nullopt;
    Shard& shard = shard_of(p);
    std::lock_guard lock(shard.mutex);
    auto it = shard.blocks.find(p);
    if (it == shard.blocks.end()) return std::nullopt;
    Counted taken = it->second;
    taken.budget->used.fetch_sub(taken.size, std::memory_order_relaxed);
    shard.blocks.erase(it);
    g_counted.fetch_sub(1, std::memory_order_relaxed);
    return taken;
}

// The size counted for `p` against `budget`, or 0.
std::size_t counted_size(void* p, AllocationBudget* budget) {
    if (g_counted.load(std::memory_order_relaxed) == 0) return 0;
    Shard& shard = shard_of(p);
    std::lock_guard lock(shard.mutex);
    auto it = shard.blocks.find(p);
    return it != shard.blocks.end() && it->second.budget == budget ? it->second.size : 0;
}

// ---- mappings: the collected heap's and the young generation's chunks -----------------------------------

struct Mapping {
    std::size_t length;
    AllocationBudget* budget;
};
// Never destroyed, like the shards.
std::mutex& mappings_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::map<std::uintptr_t, Mapping>& mappings() {  // by first address; guarded by mappings_mutex()
    static auto* table = new std::map<std::uintptr_t, Mapping>;
    return *table;
}

void count_mapping(void* p, std::size_t length, AllocationBudget* budget) {
    budget->used.fetch_add(length, std::memory_order_relaxed);
    {
        std::lock_guard lock(mappings_mutex());
        mappings()[reinterpret_cast<std::uintptr_t>(p)] = Mapping{length, budget};
    }
    report(*budget);
}

// Gives back what [p, p + length) took of counted mappings, keeping the parts outside it counted.
void uncount_mapping(void* p, std::size_t length) {
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t end = begin + length;
    std::lock_guard lock(mappings_mutex());
    auto& table = mappings();
    if (table.empty()) return;
    auto it = table.upper_bound(begin);
    if (it != table.begin()) --it;
    while (it != table.end() && it->first < end) {
        const std::uintptr_t first = it->first;
        const std::uintptr_t last = first + it->second.length;
        if (last <= begin) {
            ++it;
            continue;
        }
        const Mapping mapping = it->second;
        it = table.erase(it);
        const std::uintptr_t cut_begin = std::max(first, begin);
        const std::uintptr_t cut_end = std::min(last, end);
        mapping.budget->used.fetch_sub(cut_end - cut_begin, std::memory_order_relaxed);
        if (first < cut_begin) table[first] = Mapping{cut_begin - first, mapping.budget};
        if (cut_end < last) it = table.emplace(cut_end, Mapping{last - cut_end, mapping.budget}).first;
    }
}

void* refuse() {
    errno = ENOMEM;
    return nullptr;
}

// ---- the entry points the engine library calls instead of the C library's --------------------------

void* counting_malloc(std::size_t n) {
    AllocationBudget* budget = t_budget;
    if (budget != nullptr && !fits(*budget, n)) return refuse();
    return count(std::malloc(n), budget);
}

void* counting_calloc(std::size_t n, std::size_t size) {
    AllocationBudget* budget = t_budget;
    if (budget != nullptr && ((size != 0 && n > SIZE_MAX / size) || !fits(*budget, n * size))) return refuse();
    return count(std::calloc(n, size), budget);
}

void* counting_realloc(void* p, std::size_t n) {
    if (p == nullptr) return counting_malloc(n);
    AllocationBudget* budget = t_budget;
    if (budget != nullptr && n != 0 && !fits(*budget, n, counted_size(p, budget))) {
        return refuse();  // the old block stays as it was
    }
    // The block leaves the table first: once realloc has freed it, the address may be handed out again.
    std::optional<Counted> taken = uncount(p);
    void* q = std::realloc(p, n);
    if (q == nullptr) {
        if (n != 0 && taken) count(p, taken->budget);  // failed: the old block is still there
        return nullptr;
    }
    return count(q, budget);
}

void counting_free(void* p) {
    (void)uncount(p);
    std::free(p);
}

void* counting_memalign(std::size_t alignment, std::size_t n) {
    AllocationBudget* budget = t_budget;
    if (budget != nullptr && !fits(*budget, n)) return refuse();
    return count(memalign(alignment, n), budget);
}

int counting_posix_memalign(void** out, std::size_t alignment, std::size_t n) {
    AllocationBudget* budget = t_budget;
    if (budget != nullptr && !fits(*budget, n)) return ENOMEM;
    const int failed = posix_memalign(out, alignment, n);
    if (failed == 0) count(*out, budget);
    return failed;
}

// Fresh writable anonymous memory (the collected heap's chunks, the young generation) counts, never
// refused (the collected heap has its own limit); fixed mappings over reserved ranges (compiled code)
// and file mappings do not count.
void* counting_mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    AllocationBudget* budget = t_budget;
    const bool counted = budget != nullptr && (flags & MAP_ANONYMOUS) != 0 && (flags & MAP_FIXED) == 0 &&
                         (protection & PROT_WRITE) != 0;
    void* p = mmap(address, length, protection, flags, fd, offset);
    if (counted && p != MAP_FAILED) count_mapping(p, length, budget);
    return p;
}

int counting_munmap(void* address, std::size_t length) {
    const int failed = munmap(address, length);
    if (failed == 0) uncount_mapping(address, length);
    return failed;
}

struct Redirect {
    const char* name;
    void* to;
};
const Redirect kRedirects[] = {
    {"malloc", reinterpret_cast<void*>(&counting_malloc)},
    {"calloc", reinterpret_cast<void*>(&counting_calloc)},
    {"realloc", reinterpret_cast<void*>(&counting_realloc)},
    {"free", reinterpret_cast<void*>(&counting_free)},
    {"memalign", reinterpret_cast<void*>(&counting_memalign)},
    {"posix_memalign", reinterpret_cast<void*>(&counting_posix_memalign)},
    {"mmap", reinterpret_cast<void*>(&counting_mmap)},
    {"munmap", reinterpret_cast<void*>(&counting_munmap)},
};

// ---- redirecting the library's imports ----------------------------------------------------------------

#if defined(__x86_64__)
constexpr std::uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr std::uint32_t kGlobalData = R_X86_64_GLOB_DAT;
#else
constexpr std::uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr std::uint32_t kGlobalData = R_AARCH64_GLOB_DAT;
#endif

struct Library {
    ElfW(Addr) base = 0;
    const ElfW(Phdr)* headers = nullptr;
    ElfW(Half) count = 0;
};

int find_library(dl_phdr_info* info, std::size_t, void* data) {
    auto* library = static_cast<Library*>(data);
    if (info->dlpi_addr != library->base) return 0;
    library->headers = info->dlpi_phdr;
    library->count = info->dlpi_phnum;
    return 1;
}

// A dynamic-section address: the loader has usually made it absolute already.
template <typename T>
T* at(ElfW(Addr) base, ElfW(Addr) value) {
    return reinterpret_cast<T*>(value < base ? base + value : value);
}

// Points every import slot of `name` in the relocation table at `to`.
bool patch_table(const Library& library, const ElfW(Rela)* table, std::size_t bytes, const ElfW(Sym)* symbols,
                 const char* strings, std::string& error) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // The part the loader made read-only once it had relocated it; slots there go back to read-only.
    std::uintptr_t relro_begin = 0, relro_end = 0;
    for (ElfW(Half) i = 0; i < library.count; ++i) {
        if (library.headers[i].p_type != PT_GNU_RELRO) continue;
        relro_begin = library.base + library.headers[i].p_vaddr;
        relro_end = relro_begin + library.headers[i].p_memsz;
    }
    for (std::size_t i = 0; i < bytes / sizeof(ElfW(Rela)); ++i) {
        const ElfW(Rela)& rela = table[i];
        const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(rela.r_info));
        if (type != kJumpSlot && type != kGlobalData) continue;
        const char* name = strings + symbols[ELF64_R_SYM(rela.r_info)].st_name;
        for (const Redirect& redirect : kRedirects) {
            if (std::strcmp(name, redirect.name) != 0) continue;
            const std::uintptr_t address = library.base + rela.r_offset;
            auto* slot = reinterpret_cast<void**>(address);
            const bool read_only = address >= relro_begin && address < relro_end;
            void* first = reinterpret_cast<void*>(address & ~(page - 1));
            if (read_only && mprotect(first, page, PROT_READ | PROT_WRITE) != 0) {
                error = std::string("cannot make the engine's import table writable: ") + std::strerror(errno);
                return false;
            }
            __atomic_store_n(slot, redirect.to, __ATOMIC_RELEASE);
            if (read_only) (void)mprotect(first, page, PROT_READ);
        }
    }
    return true;
}

bool redirect_imports(std::string& error) {
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(&JS_NewContext), &where) == 0 || where.dli_fbase == nullptr) {
        error = "cannot find the script engine's library";
        return false;
    }
    Library library;
    library.base = reinterpret_cast<ElfW(Addr)>(where.dli_fbase);
    if (dl_iterate_phdr(&find_library, &library) == 0 || library.headers == nullptr) {
        error = "cannot read the script engine's library headers";
        return false;
    }
    const ElfW(Dyn)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < library.count; ++i) {
        if (library.headers[i].p_type == PT_DYNAMIC) {
            dynamic = reinterpret_cast<const ElfW(Dyn)*>(library.base + library.headers[i].p_vaddr);
        }
    }
    if (dynamic == nullptr) {
        error = "the script engine's library has no dynamic section";
        return false;
    }
    const ElfW(Sym)* symbols = nullptr;
    const char* strings = nullptr;
    const ElfW(Rela)* plt = nullptr;
    const ElfW(Rela)* data = nullptr;
    std::size_t plt_bytes = 0, data_bytes = 0;
    bool rela_plt = true;
    for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_SYMTAB: symbols = at<const ElfW(Sym)>(library.base, d->d_un.d_ptr); break;
            case DT_STRTAB: strings = at<const char>(library.base, d->d_un.d_ptr); break;
            case DT_JMPREL: plt = at<const ElfW(Rela)>(library.base, d->d_un.d_ptr); break;
            case DT_PLTRELSZ: plt_bytes = d->d_un.d_val; break;
            case DT_PLTREL: rela_plt = d->d_un.d_val == DT_RELA; break;
            case DT_RELA: data = at<const ElfW(Rela)>(library.base, d->d_un.d_ptr); break;
            case DT_RELASZ: data_bytes = d->d_un.d_val; break;
            default: break;
        }
    }
    if (symbols == nullptr || strings == nullptr || !rela_plt) {
        error = "the script engine's library has no readable import table";
        return false;
    }
    if (plt != nullptr && !patch_table(library, plt, plt_bytes, symbols, strings, error)) return false;
    if (data != nullptr && !patch_table(library, data, data_bytes, symbols, strings, error)) return false;
    return true;
}

}  // namespace

bool install_engine_allocator(std::string& error) {
    static std::once_flag once;
    static bool installed = false;
    static std::string failure;
    std::call_once(once, [] { installed = redirect_imports(failure); });
    if (!installed) error = failure;
    return installed;
}

BudgetScope::BudgetScope(AllocationBudget& budget) : budget_(budget), previous_(t_budget) { t_budget = &budget; }

BudgetScope::~BudgetScope() {
    t_budget = previous_;
    {
        std::lock_guard lock(mappings_mutex());
        std::erase_if(mappings(), [this](const auto& entry) { return entry.second.budget == &budget_; });
    }
    if (g_counted.load(std::memory_order_relaxed) == 0) return;
    for (std::size_t i = 0; i < kShards; ++i) {
        Shard& shard = shards()[i];
        std::lock_guard lock(shard.mutex);
        for (auto it = shard.blocks.begin(); it != shard.blocks.end();) {
            if (it->second.budget != &budget_) {
                ++it;
                continue;
            }
            it = shard.blocks.erase(it);
            g_counted.fetch_sub(1, std::memory_order_relaxed);
        }
    }
}

#else  // no redirection on this platform

bool install_engine_allocator(std::string& error) {
    error = "counting the script engine's allocations is not available on this platform";
    return false;
}

BudgetScope::BudgetScope(AllocationBudget& budget) : budget_(budget), previous_(nullptr) {}
BudgetScope::~BudgetScope() = default;

#endif

}  // namespace zelvor::base::script::detail
