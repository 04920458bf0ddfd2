; The installer of tovraktool for Windows (NSIS, Modern UI 2). makensis is given
;   -DSTAGE=<folder of the stripped programs, LICENSE.txt and NOTICES.txt>
;   -DOUTFILE=<installer to write>  -DICON=<tovraktool.ico>
;   -DVERSION=<the project's version>  -DPUBLISHER=<who ships it>  -DCOPYRIGHT=<its line>
;   -DHOMEPAGE=<the project's page>
;   -DRUNNING_MUTEX=<the mutex every running program of tovraktool holds>
;   -DSIGN=<sign.sh, for a signed build: it signs the installer and the uninstaller>
; all from CMake (packaging/windows/CMakeLists.txt).
;
; The programs go into the user's own program folder, where no administrator is
; needed, and everything is registered for that user (SHCTX is HKCU). Neither the
; installer nor the uninstaller touches a program file while a program of tovraktool
; runs (it holds RUNNING_MUTEX): interactively they ask to close it and try again;
; silently (/S) they end with EXIT_PROGRAM_RUNS and leave every file as it was.
;
; Exit statuses, for whoever runs them silently and waits:
;   0  installed / removed
;   1  cancelled (NSIS's own)
;   2  a program of tovraktool runs: nothing was changed (EXIT_PROGRAM_RUNS)
;   3  installer: a newer version is installed and /DOWNGRADE was not given: nothing
;      was changed (EXIT_NEWER_INSTALLED)
;   4  uninstaller: a program could not be removed (another program holds it open):
;      the rest stays, registered, to be uninstalled again (EXIT_FILES_IN_USE)
; The uninstall entry starts the uninstaller in place (_?=), so that its status is the
; uninstall's own and comes when the work is done; a copy of it in the temp folder then
; takes the uninstaller itself and the folder away (un.RemoveSelf).
;
; Options of a silent install: /D=<folder> (the last option), /ADDTOPATH (add the
; folder of tovraktool-cli.exe to the user's PATH), /DESKTOPSHORTCUT, /NOASSOCIATION
; (as the components of those names), /DOWNGRADE (install over a newer version). An
; update keeps the choices of the install before it for the shortcut and the .rpd files.
Unicode true
; The programs are 64-bit; so is the installer (it then runs where they run).
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include WordFunc.nsh
!include Integration.nsh

!define PRODUCT "tovraktool"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define PRODUCT_KEY "Software\${PRODUCT}"
!define ENVIRONMENT_KEY "Environment"
!define SETTINGS_FILE "tovraktool.ini"
!define SETTINGS_FOLDER "$APPDATA\${PRODUCT}"
!define EXIT_PROGRAM_RUNS 2
!define EXIT_NEWER_INSTALLED 3
!define EXIT_FILES_IN_USE 4
!define CLASSES "Software\Classes"
!define EXTENSION ".rpd"
!define PROGID "${PRODUCT}.rpd"
!define SYNCHRONIZE 0x00100000
!define PATH_MAX_CHARS ${NSIS_MAX_STRLEN}
!ifndef HKEY_CURRENT_USER
  !define HKEY_CURRENT_USER 0x80000001
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${PRODUCT_KEY}" "InstallDir"
BrandingText "${PRODUCT} ${VERSION}"

; The installer, and the uninstaller it carries, signed as makensis writes them.
!ifdef SIGN
  !finalize '"${SIGN}" "%1" "${PRODUCT} ${VERSION} setup"' = 0
  !uninstfinalize '"${SIGN}" "%1" "${PRODUCT} uninstaller"' = 0
!endif

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COPYRIGHT}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Run tovraktool"
!define MUI_FINISHPAGE_RUN_FUNCTION RunWindow

!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Waits until no program of tovraktool runs: interactively it asks to close them and
; try again (Cancel ends the run); silently it ends the run with EXIT_PROGRAM_RUNS.
; Called before any file is written or removed.
!macro CHECK_RUNNING_FUNCTION PREFIX
Function ${PREFIX}CheckRunning
  check:
    System::Call 'kernel32::OpenMutexW(i ${SYNCHRONIZE}, i 0, w "${RUNNING_MUTEX}") p .r0'
    StrCmp $0 0 free
    System::Call 'kernel32::CloseHandle(p r0)'
    IfSilent 0 ask
      SetErrorLevel ${EXIT_PROGRAM_RUNS}
      Quit
  ask:
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "tovraktool is running (its window or tovraktool-cli).$\r$\n$\r$\nClose it, then choose Retry." \
      IDRETRY check
    SetErrorLevel ${EXIT_PROGRAM_RUNS}
    Quit
  free:
FunctionEnd
!macroend
!insertmacro CHECK_RUNNING_FUNCTION ""
!insertmacro CHECK_RUNNING_FUNCTION "un."

; $9 = the length of the user's PATH in characters with its final zero, 0 when the user
; has no PATH of their own. ReadRegStr cannot tell a PATH longer than NSIS holds in a
; variable from none at all; the system can.
!define RRF_RT_ANY_NOEXPAND 0x1000ffff
!macro USER_PATH_SIZE_FUNCTION PREFIX
Function ${PREFIX}UserPathSize
  System::Call 'advapi32::RegGetValueW(p ${HKEY_CURRENT_USER}, w "${ENVIRONMENT_KEY}", w "Path", \
                i ${RRF_RT_ANY_NOEXPAND}, p 0, p 0, *i .r9) i .r8'
  ${If} $8 != 0
    StrCpy $9 0
  ${Else}
    IntOp $9 $9 / 2
  ${EndIf}
FunctionEnd
!macroend
!insertmacro USER_PATH_SIZE_FUNCTION ""
!insertmacro USER_PATH_SIZE_FUNCTION "un."

Section "tovraktool" SEC_PROGRAMS
  SectionIn RO
  Call CheckRunning
  SetOutPath "$INSTDIR"
  ; A port remembered by an earlier version in the install folder (its Start-menu entry
  ; started the window there) moves to where the window and the command line now both
  ; look, unless one is remembered there already.
  ${If} ${FileExists} "$INSTDIR\${SETTINGS_FILE}"
  ${AndIfNot} ${FileExists} "${SETTINGS_FOLDER}\${SETTINGS_FILE}"
    CreateDirectory "${SETTINGS_FOLDER}"
    Rename "$INSTDIR\${SETTINGS_FILE}" "${SETTINGS_FOLDER}\${SETTINGS_FILE}"
  ${EndIf}
  File "${STAGE}\tovraktool.exe"
  File "${STAGE}\tovraktool-cli.exe"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\NOTICES.txt"
  ; The program's own manual, which F1 opens when ConstructionGuide.pdf is not there.
  File "${STAGE}\tovraktool-manual.html"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  ; The shortcut starts the window in $INSTDIR (the output folder at this point).
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\tovraktool.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegStr SHCTX "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tovraktool.exe,0"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "URLInfoAbout" "${HOMEPAGE}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "HelpLink" "$INSTDIR\tovraktool-manual.html"
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $0
  ; In place (_?=, the last option): the caller waits for the uninstall's end and status.
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; .rpd images open with the window, which takes the image as its argument; they show
; its icon.
!macro ASSOCIATE
  WriteRegStr SHCTX "${CLASSES}\${PROGID}" "" "Raw FPGA programming data"
  WriteRegStr SHCTX "${CLASSES}\${PROGID}\DefaultIcon" "" "$INSTDIR\tovraktool.exe,0"
  WriteRegStr SHCTX "${CLASSES}\${PROGID}\shell\open\command" "" '"$INSTDIR\tovraktool.exe" "%1"'
  WriteRegStr SHCTX "${CLASSES}\${EXTENSION}\OpenWithProgids" "${PROGID}" ""
  WriteRegStr SHCTX "${CLASSES}\${EXTENSION}" "" "${PROGID}"
  ${NotifyShell_AssocChanged}
!macroend
; Takes back only what ASSOCIATE wrote: another program's claim on .rpd stays.
!macro DISSOCIATE
  DeleteRegKey SHCTX "${CLASSES}\${PROGID}"
  DeleteRegValue SHCTX "${CLASSES}\${EXTENSION}\OpenWithProgids" "${PROGID}"
  DeleteRegKey /ifempty SHCTX "${CLASSES}\${EXTENSION}\OpenWithProgids"
  ReadRegStr $0 SHCTX "${CLASSES}\${EXTENSION}" ""
  ${If} $0 == "${PROGID}"
    DeleteRegValue SHCTX "${CLASSES}\${EXTENSION}" ""
  ${EndIf}
  DeleteRegKey /ifempty SHCTX "${CLASSES}\${EXTENSION}"
  ${NotifyShell_AssocChanged}
!macroend

Section "Open .rpd images with tovraktool" SEC_ASSOCIATION
  !insertmacro ASSOCIATE
SectionEnd

Section /o "A shortcut on the desktop" SEC_DESKTOP
  SetOutPath "$INSTDIR"  ; the shortcut starts the window there
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\tovraktool.exe"
SectionEnd

Section /o "Add the folder of tovraktool-cli.exe to my PATH" SEC_PATH
  Call UserPathSize
  StrCpy $0 ""
  ${If} $9 > 0
    ReadRegStr $0 HKCU "${ENVIRONMENT_KEY}" "Path"
  ${EndIf}
  StrLen $2 "$INSTDIR"
  IntOp $1 $9 + $2
  IntOp $1 $1 + 1
  ; NSIS holds at most PATH_MAX_CHARS characters in a variable: a longer PATH would be
  ; cut short when written back, so it is left alone.
  ${If} $1 >= ${PATH_MAX_CHARS}
    DetailPrint "Your PATH is too long to be changed here; add $INSTDIR to it yourself."
    MessageBox MB_OK|MB_ICONEXCLAMATION \
      "Your PATH is too long to be changed by the installer.$\r$\nAdd $INSTDIR to it yourself." /SD IDOK
  ${Else}
    Push $0
    Call PathHasInstallFolder
    Pop $1
    ${If} $1 == 0
      ${If} $0 == ""
        StrCpy $0 "$INSTDIR"
      ${Else}
        StrCpy $0 "$0;$INSTDIR"
      ${EndIf}
      WriteRegExpandStr HKCU "${ENVIRONMENT_KEY}" "Path" "$0"
      SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
  ${EndIf}
SectionEnd

; What an earlier install added and this one was not asked for goes; the choices are
; kept for the next update.
Section "-Choices"
  ${If} ${SectionIsSelected} ${SEC_ASSOCIATION}
    WriteRegDWORD SHCTX "${PRODUCT_KEY}" "FileAssociation" 1
  ${Else}
    !insertmacro DISSOCIATE
    WriteRegDWORD SHCTX "${PRODUCT_KEY}" "FileAssociation" 0
  ${EndIf}
  ${If} ${SectionIsSelected} ${SEC_DESKTOP}
    WriteRegDWORD SHCTX "${PRODUCT_KEY}" "DesktopShortcut" 1
  ${Else}
    Delete "$DESKTOP\${PRODUCT}.lnk"
    WriteRegDWORD SHCTX "${PRODUCT_KEY}" "DesktopShortcut" 0
  ${EndIf}
SectionEnd

; Runs the window from the finish page in its own folder, as the Start-menu entry does.
Function RunWindow
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\tovraktool.exe"'
FunctionEnd

; The entries of a PATH (the text on the stack), one by one: for each, $R2 holds it and
; the function named by ON_ENTRY is called; it may read and change $R1.
!macro FOR_EACH_PATH_ENTRY PREFIX ON_ENTRY
  Exch $R0
  Push $R2
  Push $R3
  Push $R4
  StrCpy $R2 ""
  StrCpy $R3 0
  ${Do}
    StrCpy $R4 $R0 1 $R3
    ${If} $R4 == ";"
    ${OrIf} $R4 == ""
      Call ${PREFIX}${ON_ENTRY}
      StrCpy $R2 ""
    ${Else}
      StrCpy $R2 "$R2$R4"
    ${EndIf}
    IntOp $R3 $R3 + 1
  ${LoopUntil} $R4 == ""
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R0
!macroend

; 1 when the PATH on the stack holds $INSTDIR (with or without a final backslash; NSIS
; compares without regard to case, as Windows does), else 0; on the stack.
Function PathHasInstallFolder
  Push $R1
  Exch
  StrCpy $R1 0
  !insertmacro FOR_EACH_PATH_ENTRY "" MarkInstallFolder
  Exch $R1
FunctionEnd
Function MarkInstallFolder
  ${If} $R2 == "$INSTDIR"
  ${OrIf} $R2 == "$INSTDIR\"
    StrCpy $R1 1
  ${EndIf}
FunctionEnd

; The choices of the install before this one, for an update (none: the defaults).
Function PreviousChoices
  ReadRegStr $0 SHCTX "${PRODUCT_KEY}" "InstallDir"
  ${If} $0 == ""
    Return
  ${EndIf}
  ReadRegDWORD $1 SHCTX "${PRODUCT_KEY}" "FileAssociation"
  ${If} $1 == "0"
    SectionSetFlags ${SEC_ASSOCIATION} 0
  ${EndIf}
  ReadRegDWORD $1 SHCTX "${PRODUCT_KEY}" "DesktopShortcut"
  ${If} $1 == "1"
    SectionSetFlags ${SEC_DESKTOP} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

; Asks before a newer version is replaced by this one; silently, unless /DOWNGRADE was
; given, ends the run with EXIT_NEWER_INSTALLED.
Function CheckNewer
  ReadRegStr $0 SHCTX "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $0 == ""
    Return
  ${EndIf}
  ${VersionCompare} "$0" "${VERSION}" $1
  ${If} $1 != 1
    Return
  ${EndIf}
  ${GetParameters} $2
  ClearErrors
  ${GetOptions} $2 "/DOWNGRADE" $3
  ${IfNot} ${Errors}
    Return
  ${EndIf}
  MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 \
    "tovraktool $0 is installed, which is newer than this one (${VERSION}).$\r$\n$\r$\nReplace it with ${VERSION}?" \
    /SD IDNO IDYES replace
  SetErrorLevel ${EXIT_NEWER_INSTALLED}
  Quit
  replace:
FunctionEnd

Function .onInit
  SetShellVarContext current
  Call PreviousChoices
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/ADDTOPATH" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SEC_PATH} ${SF_SELECTED}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/DESKTOPSHORTCUT" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SEC_DESKTOP} ${SF_SELECTED}
  ${EndIf}
  ClearErrors
  ${GetOptions} $0 "/NOASSOCIATION" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SEC_ASSOCIATION} 0
  ${EndIf}
  Call CheckRunning
  Call CheckNewer
FunctionEnd

Var KeepSettings

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEUNINSTALLER=" $1
  ${IfNot} ${Errors}
    Call un.RemoveUninstaller
    Quit
  ${EndIf}
  Call un.CheckRunning
FunctionEnd

; The end of an uninstall: the uninstaller goes, and the folder with it. When this one
; runs in place (as the uninstall entry starts it) it cannot remove its own file: a
; copy of it in the temp folder does (un.RemoveUninstaller) once this process has
; ended; that copy stays there, as NSIS's own copy of an uninstaller does.
Function un.RemoveSelf
  Delete "$INSTDIR\uninstall.exe"
  ${If} ${FileExists} "$INSTDIR\uninstall.exe"
    GetTempFileName $0
    Delete "$0"
    CreateDirectory "$0"
    CopyFiles /SILENT "$EXEPATH" "$0\uninstall.exe"
    System::Call 'kernel32::GetCurrentProcessId() i .r1'
    Exec '"$0\uninstall.exe" /S /REMOVEUNINSTALLER=$1 _?=$INSTDIR'
  ${Else}
    RMDir "$INSTDIR"
  ${EndIf}
FunctionEnd

; The copy's work (/REMOVEUNINSTALLER=<the process id of the uninstaller in $INSTDIR>):
; waits for that process to end, then removes its file, and the folder when it is
; empty. It does nothing while the programs are there.
Function un.RemoveUninstaller
  ${If} ${FileExists} "$INSTDIR\tovraktool.exe"
  ${OrIf} ${FileExists} "$INSTDIR\tovraktool-cli.exe"
    Return
  ${EndIf}
  ${GetParameters} $0
  ${GetOptions} $0 "/REMOVEUNINSTALLER=" $1
  System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i r1) p .r2'
  ${If} $2 != 0
    System::Call 'kernel32::WaitForSingleObject(p r2, i -1) i'
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
  ; The system may let go of the file a moment after the process has ended.
  StrCpy $1 0
  ${Do}
    Delete "$INSTDIR\uninstall.exe"
    ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe"
      ${ExitDo}
    ${EndIf}
    Sleep 100
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 50
  RMDir "$INSTDIR"
FunctionEnd

; The user's PATH without $INSTDIR (and without empty entries), on the stack.
Function un.PathWithoutInstallFolder
  Push $R1
  Exch
  StrCpy $R1 ""
  !insertmacro FOR_EACH_PATH_ENTRY "un." KeepOtherFolder
  Exch $R1
FunctionEnd
Function un.KeepOtherFolder
  ${If} $R2 == ""
  ${OrIf} $R2 == "$INSTDIR"
  ${OrIf} $R2 == "$INSTDIR\"
    Return
  ${EndIf}
  ${If} $R1 == ""
    StrCpy $R1 $R2
  ${Else}
    StrCpy $R1 "$R1;$R2"
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.CheckRunning

  ; The remembered port: kept in the user's settings folder on Yes (the one from the
  ; install folder moves there when that has none), removed on No. Asked before
  ; anything is removed.
  StrCpy $KeepSettings 1
  ${If} ${FileExists} "$INSTDIR\${SETTINGS_FILE}"
  ${OrIf} ${FileExists} "$INSTDIR\Debug\${SETTINGS_FILE}"
  ${OrIf} ${FileExists} "${SETTINGS_FOLDER}\${SETTINGS_FILE}"
    MessageBox MB_YESNO|MB_ICONQUESTION \
      "Keep the settings of tovraktool (the remembered port, ${SETTINGS_FILE})?" /SD IDYES IDYES asked
    StrCpy $KeepSettings 0
    asked:
  ${EndIf}

  ; The programs first: while another program holds one open (an editor, a virus
  ; scanner), nothing else is removed and the install stays registered, to be
  ; uninstalled again.
  Delete "$INSTDIR\tovraktool.exe"
  Delete "$INSTDIR\tovraktool-cli.exe"
  ${If} ${FileExists} "$INSTDIR\tovraktool.exe"
  ${OrIf} ${FileExists} "$INSTDIR\tovraktool-cli.exe"
    DetailPrint "Another program holds a program of tovraktool open: it was not removed."
    MessageBox MB_OK|MB_ICONSTOP \
      "tovraktool could not be removed: another program holds it open.$\r$\n$\r$\nClose that program, then uninstall tovraktool again." /SD IDOK
    SetErrorLevel ${EXIT_FILES_IN_USE}
    Abort
  ${EndIf}

  ${If} $KeepSettings == 1
    ${If} ${FileExists} "$INSTDIR\${SETTINGS_FILE}"
    ${AndIfNot} ${FileExists} "${SETTINGS_FOLDER}\${SETTINGS_FILE}"
      CreateDirectory "${SETTINGS_FOLDER}"
      Rename "$INSTDIR\${SETTINGS_FILE}" "${SETTINGS_FOLDER}\${SETTINGS_FILE}"
    ${EndIf}
  ${Else}
    Delete "${SETTINGS_FOLDER}\${SETTINGS_FILE}"
    RMDir "${SETTINGS_FOLDER}"
  ${EndIf}

  Call un.UserPathSize
  StrCpy $0 ""
  StrCpy $1 ""
  ${If} $9 >= ${PATH_MAX_CHARS}
    DetailPrint "Your PATH is too long to be changed here; take $INSTDIR out of it yourself."
  ${ElseIf} $9 > 0
    ReadRegStr $0 HKCU "${ENVIRONMENT_KEY}" "Path"
    Push $0
    Call un.PathWithoutInstallFolder
    Pop $1
  ${EndIf}
  ${If} $1 != $0
    ${If} $1 == ""
      DeleteRegValue HKCU "${ENVIRONMENT_KEY}" "Path"
    ${Else}
      WriteRegExpandStr HKCU "${ENVIRONMENT_KEY}" "Path" "$1"
    ${EndIf}
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${EndIf}

  ; Only what the installer and the programs put there: a folder chosen for the
  ; install may hold the operator's own files too.
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\NOTICES.txt"
  Delete "$INSTDIR\${SETTINGS_FILE}"
  Delete "$INSTDIR\Debug\${SETTINGS_FILE}"
  RMDir "$INSTDIR\Debug"
  Delete "$INSTDIR\tovraktool-manual.html"
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  !insertmacro DISSOCIATE
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  DeleteRegKey SHCTX "${PRODUCT_KEY}"
  Call un.RemoveSelf
SectionEnd
