@echo off
REM Registers the event source "Corvantis Application Launcher" in the
REM Application log, with corvantis.exe as its message and category file, so
REM that Event Viewer can show the texts of the launcher's events.
REM Run it from an elevated Command Prompt:
REM     register-event-source.cmd ["full path of corvantis.exe"]
REM Without an argument it registers the corvantis.exe in this script's folder.
REM Running it again overwrites the registration.

REM No delayed expansion, so that a "!" in a path stays as it is.
setlocal EnableExtensions DisableDelayedExpansion
set "KEY=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Corvantis Application Launcher"
REM reg.exe by its full path: cmd would look in the current folder first.
set "REG=%SystemRoot%\System32\reg.exe"

REM A path with spaces that was not quoted arrives as several arguments.
if not "%~2"=="" goto too_many
set "EXE=%~f1"
if "%~1"=="" set "EXE=%~dp0corvantis.exe"
if not exist "%EXE%" goto no_file
if exist "%EXE%\*" goto no_file

"%REG%" add "%KEY%" /v EventMessageFile /t REG_EXPAND_SZ /d "%EXE%" /f >nul
if errorlevel 1 goto not_written
"%REG%" add "%KEY%" /v CategoryMessageFile /t REG_EXPAND_SZ /d "%EXE%" /f >nul
if errorlevel 1 goto not_written
"%REG%" add "%KEY%" /v CategoryCount /t REG_DWORD /d 1 /f >nul
if errorlevel 1 goto not_written
"%REG%" add "%KEY%" /v TypesSupported /t REG_DWORD /d 7 /f >nul
if errorlevel 1 goto not_written
echo Registered the event source "Corvantis Application Launcher" with "%EXE%".
exit /b 0

:too_many
>&2 echo Nothing registered: put the path of corvantis.exe in double quotes.
exit /b 2

:no_file
>&2 echo Nothing registered: there is no file "%EXE%"; give the full path of the installed corvantis.exe.
exit /b 2

:not_written
>&2 echo Could not write the registry key "%KEY%"; run this script from an elevated Command Prompt (Run as administrator).
exit /b 1
