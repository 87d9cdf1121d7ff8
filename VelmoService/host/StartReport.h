#pragma once
// What the administrator learns at the service's start, before its socket
// is made, one line each on
// stderr (the journal under the unit): a settings file that a start would
// refuse, and a log or capture folder that would be refused. The service
// serves its socket all the same: a "start" then answers with the same
// settings error, and the settings are read again at each use.
void reportSettingsAtStart();
