// The one instance of each of velder's extension modules: one interpreter per
// process, the create and exec phases of multi-phase initialisation, the
// Python version check, module globals and class registration.
//
// Rules of use:
//  * Each module keeps one `module_instance` in static storage and routes its
//    Py_mod_create and Py_mod_exec slots to `create` and `exec`:
//        static module_instance this_module{"velder.utils.tidewire.tidewire", "tidewire"};
//        PyObject* create(PyObject* spec, PyModuleDef*) { return this_module.create(spec); }
//        int exec(PyObject* m) { return this_module.exec(m, make_names, fill_module); }
//    `exec` first checks for re-entry, records the module, sets
//    __builtins__ and checks the Python version, then calls `names()`
//    (create interned names), enters the module in sys.modules, and calls
//    `body()` (fill the module). Both callbacks throw error_already_set on
//    failure; `exec` then adds the traceback entry "init <full name>",
//    forgets the module (a later import starts afresh) and makes sure an
//    exception is set.
//  * Bodies read module-level names at each use with `this_module.global(name)`.
//  * Process-wide objects (interned names, imported types) are plain
//    PyObject* values: they are never released. Interned names are made with
//    `intern_into` (ref.hpp).
#pragma once

#include "cpy/ref.hpp"

#include <cstdint>

namespace velder::py {

// Issues the RuntimeWarning "compile time Python version %d.%d of module
// '%.100s' does not match runtime version %d.%d" when the running major.minor
// (read from Py_GetVersion()) differs from the one this code was compiled
// against. Throws when the warning filters turn it into an error.
void check_runtime_version(const char* module_name);

// Readies `type`, stores `vtable` in its dictionary as the unnamed capsule
// "__pyx_vtable__" and sets the attribute `name` of `module` to the type.
void add_class(PyObject* module, PyTypeObject* type, void* vtable, const char* name);

class module_instance {
public:
    constexpr module_instance(const char* full_name, const char* short_name) noexcept
        : full_(full_name), short_(short_name) {}
    module_instance(const module_instance&) = delete;
    module_instance& operator=(const module_instance&) = delete;

    // Py_mod_create: the existing module, or a new one with the name, loader,
    // origin, parent (and search locations) that the import system passes,
    // stored as __loader__, __file__, __package__ (and __path__).
    PyObject* create(PyObject* spec) noexcept;

    // Py_mod_exec; see the rules of use above.
    template <class Names, class Body>
    int exec(PyObject* module, Names&& names, Body&& body) noexcept {
        int state = begin(module);
        if (state <= 0) return state;
        return guarded(
            -1,
            [&] {
                set_builtins_and_check_version();
                names();
                enter_sys_modules();
                body();
                return 0;
            },
            [&] { fail(); });
    }

    // Borrowed; NULL before exec (or after a failed one).
    PyObject* module() const noexcept { return module_; }
    PyObject* dict() const noexcept { return dict_; }
    const char* full_name() const noexcept { return full_; }
    // The module's name as a str (for __module__), created on first use.
    PyObject* name_object();

    // The module-level name `name`: from the module's dictionary, else from
    // the builtins; NameError "name '%U' is not defined" when absent from
    // both. New reference; throws on failure.
    ref global(PyObject* name) const;

    // Sets the module attribute `name` (the value is stolen).
    void set_attr(const char* name, ref value);

private:
    // 1 to go on, 0 when this module was already executed, -1 on error.
    int begin(PyObject* module) noexcept;
    void set_builtins_and_check_version();
    void enter_sys_modules();
    void fail() noexcept;

    const char* full_;
    const char* short_;
    std::int64_t interpreter_ = -1;
    PyObject* module_ = nullptr;    // strong, recorded by exec
    PyObject* dict_ = nullptr;      // borrowed from module_
    PyObject* builtins_ = nullptr;  // borrowed (the builtins module lives on)
    PyObject* name_ = nullptr;      // never released
};

}  // namespace velder::py
