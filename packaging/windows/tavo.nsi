; The Windows installer of Tavo (NSIS 3): a per-user install without administrator rights into
; %LOCALAPPDATA%\Programs\Tavo, a Start-menu entry and an uninstaller registered for the user.
; Uninstalling keeps the user's data (%LOCALAPPDATA%\com.tavo.app and the sign-in token).
; Built by scripts/package-windows: makensis -INPUTCHARSET UTF8 -DVERSION=x.y.z -DSTAGE=dir
; -DOUTFILE=file tavo.nsi

Unicode true
; tavo.exe is a 64-bit program; so is its installer (and Windows on x64 runs nothing else of ours).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\com.tavo.app"
; The WebView2 runtime's client id, under which Edge's updater records the installed version.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "Tavo"
Caption "Tavo ${VERSION} 安装程序"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Tavo"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Tavo ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Tavo"
VIAddVersionKey /LANG=0 "CompanyName" "tavo"
VIAddVersionKey /LANG=0 "FileDescription" "Tavo 安装程序"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"

!define MUI_ICON "${STAGE}\tavo.ico"
!define MUI_UNICON "${STAGE}\tavo.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\tavo.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; Files of a running Tavo cannot be replaced: ask the user to quit it first.
!macro RefuseWhileRunning
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "com.tavo.app-sim") p .r0'
  ${If} $0 != 0
    System::Call 'kernel32::CloseHandle(p r0)'
    MessageBox MB_OK|MB_ICONEXCLAMATION "Tavo 正在运行。请先在托盘菜单中选择“退出 Tavo”，然后再试一次。" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext current
  !insertmacro RefuseWhileRunning
FunctionEnd

Function un.onInit
  SetShellVarContext current
  !insertmacro RefuseWhileRunning
FunctionEnd

; Tavo draws its window with the WebView2 runtime; without it the program only says so.
Function CheckWebView2
  ; Machine-wide installs record themselves in the 32-bit view, per-user ones under HKCU.
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    DetailPrint "未找到 Microsoft Edge WebView2 运行时"
    MessageBox MB_YESNO|MB_ICONINFORMATION "Tavo 需要 Microsoft Edge WebView2 运行时才能显示界面，这台电脑上还没有安装。$\r$\n$\r$\n请从 Microsoft 网站下载并安装“WebView2 运行时”（Evergreen 版本，无需管理员权限的引导程序即可），然后再打开 Tavo。$\r$\n$\r$\n现在打开下载页面吗？" /SD IDNO IDNO done
    ExecShell "open" "${WEBVIEW2_PAGE}"
    done:
  ${Else}
    DetailPrint "WebView2 运行时 $0"
  ${EndIf}
FunctionEnd

Section "Tavo"
  SetOutPath "$INSTDIR"
  File "${STAGE}\tavo.exe"
  File "${STAGE}\WebView2Loader.dll"
  SetOutPath "$INSTDIR\licenses"
  File "${STAGE}\licenses\*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\Tavo.lnk" "$INSTDIR\tavo.exe" "" "$INSTDIR\tavo.exe" 0 SW_SHOWNORMAL "" "Tavo - Go slow. Go light."

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tavo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "tavo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tavo.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  Call CheckWebView2
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\tavo.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\licenses\*.txt"
  RMDir "$INSTDIR\licenses"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Tavo.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The user's data stays: the web view's profile in $LOCALAPPDATA\com.tavo.app and the
  ; sign-in token in the Credential Manager.
SectionEnd
