@echo off
REM Removes the event source "Corvantis Application Launcher" from the
REM Application log, as registered by register-event-source.cmd.
REM Run it from an elevated Command Prompt:
REM     unregister-event-source.cmd
REM When the event source is not registered it says so and succeeds.

setlocal EnableExtensions DisableDelayedExpansion
set "KEY=HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Corvantis Application Launcher"
REM reg.exe by its full path: cmd would look in the current folder first.
set "REG=%SystemRoot%\System32\reg.exe"

"%REG%" query "%KEY%" >nul 2>&1
if errorlevel 1 goto absent
"%REG%" delete "%KEY%" /f >nul
if errorlevel 1 goto not_removed
echo Removed the event source "Corvantis Application Launcher".
exit /b 0

:absent
echo The event source "Corvantis Application Launcher" is not registered; nothing to remove.
exit /b 0

:not_removed
>&2 echo Could not remove the registry key "%KEY%"; run this script from an elevated Command Prompt (Run as administrator).
exit /b 1
