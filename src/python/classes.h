// python — the classes and functions of the module, one file each.
// Each `register_*` creates its type, keeps it for the module's converters and adds it to the
// module in the registration order of module.cc.
#pragma once
#include "python/binding/ref.h"

#include <memory>

namespace zelvor::core::skills {
struct Skill;
}

namespace zelvor::python {

bool register_skill_info(PyObject* module);
bind::Ref skill_info_from_skill(const core::skills::Skill& skill);

bool register_module_functions(PyObject* module);

}  // namespace zelvor::python
