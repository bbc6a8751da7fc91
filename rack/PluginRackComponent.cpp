// The rack component and its windows.
