// zelvor_code.SkillInfo: metadata about a built-in skill.
#include <string>

#include "core/skills/skill.h"
#include "python/binding/convert.h"
#include "python/binding/types.h"
#include "python/classes.h"

namespace zelvor::python {
namespace {

// The value boxed inside each Python object. It owns copies of the skill's strings, so it stays
// valid after the Skill is gone.
struct SkillInfo {
    std::string name;
    std::string description;
    std::string kind;
};

// Null until register_skill_info has run; skill_info_from_skill boxes into this type, so
// registration must come first.
PyTypeObject* g_type = nullptr;

PyObject* get_name(PyObject* self, void*) { return bind::to_py(bind::unbox<SkillInfo>(self).name).release(); }
PyObject* get_description(PyObject* self, void*) {
    return bind::to_py(bind::unbox<SkillInfo>(self).description).release();
}
PyObject* get_kind(PyObject* self, void*) { return bind::to_py(bind::unbox<SkillInfo>(self).kind).release(); }

PyObject* repr(PyObject* self) {
    const auto& s = bind::unbox<SkillInfo>(self);
    // Only the description passes through preview; name and kind appear whole, and quotes inside
    // the texts are not escaped.
    std::string text = "SkillInfo(name='" + s.name + "', kind='" + s.kind + "', description='" +
                       bind::preview(s.description, 60) + "')";
    return bind::to_py(text).release();
}

// The null setters make the attributes read-only from Python, and the all-null entry ends the
// table.
PyGetSetDef getset[] = {
    {"name", get_name, nullptr, nullptr, nullptr},
    {"description", get_description, nullptr, nullptr, nullptr},
    {"kind", get_kind, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


}  // namespace

bool register_skill_info(PyObject* module) {
    g_type = bind::create_record_type<SkillInfo>(
        module, {"zelvor_code.SkillInfo",
                 "Metadata about a built-in skill.", getset, repr});
    if (g_type == nullptr) return false;
    return bind::add_exported(module, "SkillInfo", reinterpret_cast<PyObject*>(g_type));
}

bind::Ref skill_info_from_skill(const core::skills::Skill& skill) {
    // Any kind other than Persona or Tool is reported as "instruction", including an enumerator
    // added later.
    std::string kind = skill.kind == core::skills::SkillKind::Persona ? "persona"
                       : skill.kind == core::skills::SkillKind::Tool  ? "tool"
                                                                       : "instruction";
    return bind::make_boxed(g_type, SkillInfo{skill.name, skill.description, std::move(kind)});
}

}  // namespace zelvor::python
