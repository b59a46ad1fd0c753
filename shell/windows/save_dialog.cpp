/*
 * Shows the Windows save dialog and turns the choice into a UTF-8 path. runSaveDialog() creates
 * the COM dialog, sets options, filters and the proposed folder and name, then blocks in Show()
 * until the user answers. The calling thread must have COM initialised, and a failed step that
 * ends the function returns an error text naming it.
 */
#include "save_dialog.h"

#include <shlobj.h>
#include <shobjidl.h>

#include "win_text.h"

namespace tavo::win {
namespace {

// Holds one COM reference and gives it back on every return path. Copies would release the same
// reference twice, and out() does not release an old pointer, so use each object for one result.
template <class T>
struct Released {
  T* pointer = nullptr;
  ~Released() {
    if (pointer) pointer->Release();
  }
  T** out() { return &pointer; }
  T* operator->() const { return pointer; }
};

std::string failure(const char* what, HRESULT result) {
  return std::string("保存对话框出错（") + what + "）：" +
         systemMessage(static_cast<DWORD>(result));
}

}  // namespace

SaveDialogResult runSaveDialog(HWND owner, const std::optional<std::string>& defaultPath,
                               const std::vector<FileFilter>& filters) {
  Released<IFileSaveDialog> dialog;
  HRESULT result = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IFileSaveDialog, reinterpret_cast<void**>(dialog.out()));
  if (FAILED(result)) return {std::nullopt, failure("create", result)};

  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST |
                     FOS_NOREADONLYRETURN);

  // Filters: "JSON 备份文件" with "*.json"; the texts must outlive Show().
  std::vector<std::wstring> names, patterns;
  for (const auto& filter : filters) {
    std::wstring pattern;
    // Extensions `json` and `txt` become `*.json;*.txt`.
    for (const auto& extension : filter.extensions) {
      if (!pattern.empty()) pattern += L";";
      pattern += L"*." + widen(extension);
    }
    if (pattern.empty()) continue;
    names.push_back(widen(filter.name));
    patterns.push_back(pattern);
  }
  // Built only once both vectors are complete: the specs hold raw pointers into their strings, and
  // a growing vector would move them.
  std::vector<COMDLG_FILTERSPEC> specs;
  for (std::size_t i = 0; i < names.size(); ++i)
    specs.push_back({names[i].c_str(), patterns[i].c_str()});
  if (!specs.empty()) {
    dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
    // File type indexes count from 1.
    dialog->SetFileTypeIndex(1);
    for (const auto& filter : filters) {
      if (!filter.extensions.empty()) {
        dialog->SetDefaultExtension(widen(filter.extensions.front()).c_str());
        break;
      }
    }
  }

  if (defaultPath && !defaultPath->empty()) {
    // `C:\data\a.json` splits at 7 into `C:\data` and `a.json`; a bare name has no folder part,
    // and a trailing separator leaves no name to propose.
    std::wstring path = widen(*defaultPath);
    std::size_t split = path.find_last_of(L"\\/");
    std::wstring name = split == std::wstring::npos ? path : path.substr(split + 1);
    if (split != std::wstring::npos) {
      std::wstring folder = path.substr(0, split);
      if (folder.size() == 2 && folder[1] == L':') folder += L'\\';  // "C:" alone is relative
      DWORD attributes = GetFileAttributesW(folder.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Released<IShellItem> item;
        if (SUCCEEDED(SHCreateItemFromParsingName(folder.c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void**>(item.out())))) {
          dialog->SetFolder(item.pointer);
        }
      }
    }
    if (!name.empty()) dialog->SetFileName(name.c_str());
  }

  result = dialog->Show(owner);
  // Cancelling leaves both path and error empty, which sets it apart from a failure.
  if (result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return {};
  if (FAILED(result)) return {std::nullopt, failure("show", result)};
  Released<IShellItem> chosen;
  result = dialog->GetResult(chosen.out());
  if (FAILED(result)) return {std::nullopt, failure("result", result)};
  PWSTR path = nullptr;
  result = chosen->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(result)) return {std::nullopt, failure("path", result)};
  std::string out = narrow(path);
  CoTaskMemFree(path);
  return {out, {}};
}

}  // namespace tavo::win
