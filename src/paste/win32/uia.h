// The two UI Automation calls the password check makes. mingw-w64's
// headers have no IUIAutomation, so only the slots we call are named; the
// slot numbers are those of UIAutomationClient's interface order, which
// COM fixes for good.
#pragma once

#include <windows.h>

#include <cstddef>

namespace nimbra::paste::win32::uia {

inline constexpr GUID ClsidCUIAutomation = {
    0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
inline constexpr GUID IidIUIAutomation = {
    0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};

struct Element;
struct ElementVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Element*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(Element*);
  ULONG(STDMETHODCALLTYPE* Release)(Element*);
  // SetFocus, GetRuntimeId, FindFirst ... get_CurrentIsControlElement,
  // get_CurrentIsContentElement.
  void* unused[32];
  HRESULT(STDMETHODCALLTYPE* get_CurrentIsPassword)(Element*, BOOL*);
};
struct Element {
  const ElementVtbl* vtbl;
};

struct Automation;
struct AutomationVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Automation*, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(Automation*);
  ULONG(STDMETHODCALLTYPE* Release)(Automation*);
  // CompareElements, CompareRuntimeIds, GetRootElement, ElementFromHandle,
  // ElementFromPoint.
  void* unused[5];
  HRESULT(STDMETHODCALLTYPE* GetFocusedElement)(Automation*, Element**);
};
struct Automation {
  const AutomationVtbl* vtbl;
};

static_assert(offsetof(ElementVtbl, get_CurrentIsPassword) == 35 * sizeof(void*));
static_assert(offsetof(AutomationVtbl, GetFocusedElement) == 8 * sizeof(void*));

}  // namespace nimbra::paste::win32::uia
