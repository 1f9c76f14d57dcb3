// zelvor_code.AgentDefinition: a compiled sub-agent definition (its permission rules stay native).
#include <string>

#include "core/subagent/definition.h"
#include "python/binding/members.h"
#include "python/classes.h"

namespace zelvor::python {
namespace {

// Plain owned copy of the definition fields that Python can see. agent_definition_to_py fills it
// and moves it into the boxed object, so the getters and repr read this copy and keep no reference
// to the core definition. An optional stays empty when the source had no value.
struct AgentDefinitionView {
    std::string name;
    std::string description;
    bool native = false;
    bool hidden = false;
    std::optional<std::string> model;
    std::optional<std::string> prompt;
    std::optional<std::uint64_t> max_steps;
    std::optional<std::string> confirmation_inheritance;
};

using AgentDefinitionV = AgentDefinitionView;
using bind::get_member;

// Null until register_agent_definition has created the type; agent_definition_to_py boxes with it,
// so registration has to come first.
PyTypeObject* g_agent_definition_type = nullptr;

// Shows only the name and the two flags. The flags print in lower case, as in ", native=true,
// hidden=false)", not as Python's True and False.
PyObject* agent_definition_repr(PyObject* self) {
    const auto& d = bind::unbox<AgentDefinitionV>(self);
    std::string text = "AgentDefinition(name=" + bind::debug_literal(d.name) +
                       ", native=" + (d.native ? "true" : "false") + ", hidden=" + (d.hidden ? "true" : "false") + ")";
    return bind::to_py(text).release();
}

// The null setter in each row makes the attribute read-only, and the all-null row ends the table.
// A new view member stays invisible to Python until it has a row here.
PyGetSetDef agent_definition_getset[] = {
    {"name", get_member<AgentDefinitionV, &AgentDefinitionV::name>, nullptr, nullptr, nullptr},
    {"description", get_member<AgentDefinitionV, &AgentDefinitionV::description>, nullptr, nullptr, nullptr},
    {"native", get_member<AgentDefinitionV, &AgentDefinitionV::native>, nullptr, nullptr, nullptr},
    {"hidden", get_member<AgentDefinitionV, &AgentDefinitionV::hidden>, nullptr, nullptr, nullptr},
    {"model", get_member<AgentDefinitionV, &AgentDefinitionV::model>, nullptr, nullptr, nullptr},
    {"prompt", get_member<AgentDefinitionV, &AgentDefinitionV::prompt>, nullptr, nullptr, nullptr},
    {"max_steps", get_member<AgentDefinitionV, &AgentDefinitionV::max_steps>, nullptr, nullptr, nullptr},
    {"confirmation_inheritance", get_member<AgentDefinitionV, &AgentDefinitionV::confirmation_inheritance>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


}  // namespace

// Returns false as soon as creating the type or adding it to the module fails.
bool register_agent_definition(PyObject* module) {
    g_agent_definition_type = bind::create_record_type<AgentDefinitionV>(
        module, {"zelvor_code.AgentDefinition",
                 "Compiled agent definition returned after registering a worker.", agent_definition_getset, agent_definition_repr});
    if (g_agent_definition_type == nullptr) return false;
    return bind::add_exported(module, "AgentDefinition", reinterpret_cast<PyObject*>(g_agent_definition_type));
}

bind::Ref agent_definition_to_py(const core::subagent::AgentDefinition& definition) {
    AgentDefinitionV view;
    view.name = definition.name;
    view.description = definition.description;
    view.native = definition.native;
    view.hidden = definition.hidden;
    // The model is flattened to its reference text, so Python receives a string and not a model
    // object.
    if (definition.model) view.model = definition.model->model_ref();
    view.prompt = definition.prompt;
    if (definition.max_steps) view.max_steps = *definition.max_steps;
    if (definition.confirmation_inheritance) {
        // The enum value is exposed by name, copied into a string that the view owns.
        view.confirmation_inheritance =
            std::string(core::subagent::confirmation_inheritance_name(*definition.confirmation_inheritance));
    }
    return bind::make_boxed(g_agent_definition_type, std::move(view));
}

}  // namespace zelvor::python
