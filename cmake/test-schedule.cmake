# Included by CTest in every directory of the build (see KestroveTestSchedule.cmake).
#
# COST: seconds a test took on two cores (a whole run with 2 jobs); CTest starts the dearest first, so the long
# ones, which mostly wait, overlap the thousands of short ones instead of ending the run on their own. Tests of
# value-parameterised suites are named with their parameter's bytes and cannot be listed here.
set(kestrove_test_costs
  85 TwoExtensionsTest.OrdinaryCommandsInOneFolderArriveInTheOther
  34 ProcessTrashTest.MovesBetweenFoldersAreNoRemovalsAnywhereAndWhatIsRemovedStaysSo
  33 TwoExtensionsTest.ActionsThroughTheAttributeAndTheCommand
  33 ProcessRemovalsTest.AFolderRemovedWithRmComesBackWholeFromTheTrash
  27 SyncStatusCoreTest.AFrozenServerIsOfflineWithinThirtySecondsWithAndWithoutWaitingChangesAndClearsOnItsReturn
  26 ProcessKeepLocalTest.AKeptFolderHoldsItsFilesAndThoseThatArriveAndTheyReadWithTheServerFrozen
  26 ProcessRemovalsTest.RmOfAFolderHoldingTheOwnersSharedFolderIsRefusedAndEverythingStays
  25 ProcessUnitsTest.AMoveIntoAnotherUnitKilledHalfWayEndsInOneOfThemOnce
  23 TwoExtensionsTest.FilesKeepTheirTimesOnEveryDeviceAndInAFolderSharedSince
  22 ProcessRemovalsTest.AFolderMovedOutRightBeforeItsOldParentIsRemovedStaysWhereItWent
  22 ProcessHeldRemovalTest.ARemovalHeldWhenTheProcessIsKilledIsCarriedOutAtItsNextStart
  22 ProcessUnitsTest.RemovingAnOwnedSharedFolderStopsSharingIt
  20 check_includes_planted
  20 RememberedIdsFile.TwoProcessesUpdatingAtOnceLoseNothing
  17 MovesEndToEnd.AThousandItemsReachASharedUnitBeforeTheSourceLetsGo
  16 SigtermRoundTest.SigtermWhileARoundWaitsOnTheServerStopsCleanly
  15 ClosedFilesKillTest.FilesClosedRightBeforeAKillOfTheAppTheExtensionOrBothArrive
  14 ProcessAppendsTest.ACopyAppendedToAMomentLaterIsOneFileWithBothWrites
  14 DataFolder.AGibibyteUploadKeepsTheServerUnder200MB
  13 ProcessRemovalsTest.AMembersRmOfTheSharedFolderLeavesTheOwnersFiles
  13 SyncCoreTest.AChangeArrivesAnInvitationIsNotifiedOnceAndAcceptingItMountsTheFolder
  13 TwoExtensionsTest.FilesClosedRightBeforeAKillArriveAfterTheRestart
  11 SyncStatusCoreTest.AStoppedServerIsOfflineWithAndWithoutWaitingChangesAndClearsWithinARoundOfItsReturn
  11 PlanTest.AMoveCarriesAtMostOneHundredThousandItems
  10 MountTest.RmOfATreeIsOneRemovalOfItsFolderAndComesBackWhole
  10 LinksTest.TheAddressIsAnsweredEvenWhenTheClosingWorkFails
  10 SignOutCoreTest.WhileAskedNothingSendsTheWaitingChangeAndSigningOutAnywayKeepsItsCopy
  10 ConvergeTest.APushKilledAfterItsFirstLinkWhileLaterFilesUploadLosesNothing
   8 SyncStatusCoreTest.TheNumbersOfSendingFollowWhatTheServerTookWithinTheRound
   7 SignOutCoreTest.AQueuedChangeIsSavedTheFolderGoesAndANewLoginBringsItBack
   7 SigtermRoundTest.SigkillBeforeTheServerTookTheLogoutKeepsTheAccount
   6 SupervisedFolderTest.AKilledProcessIsStartedAgainAndAStopAskedForIsNot
   5 MountTest.AKilledHostLeavesNoHalfFileAndTheCopyCompletesAfterwards
   5 ServerRestartTest.DevicesSyncOnWithTheirSessionsAfterTheServerComesBackOnItsDataAndPort
   5 SigtermRoundTest.SigkillAfterTheLogoutBeforeTheKeychainWasClearedIsFinishedAtTheNextStart
   5 OpenTest.AFailureWhileRestoringSharersStillOpensTheCore
   5 ControlServerTest.MalformedHugeAndSilentPeersAreBounded
   5 SignOutCoreTest.NothingPendingSignsOutWithoutAQuestion
   4 SigtermRoundTest.NoLogLineOfAFullRunHoldsASecret
   4 ExtensionMountTest.TheProcessMountsTheFolderInItsHomeOrSaysItIsNotVisible
   3 SyncStatusCoreTest.ASlowUploadShowsWhatIsSentWhileTheRoundRuns
   3 SyncStatusCoreTest.QuittingAsksAboutTheChangeAFrozenServerKeepsWaitingAndNotOnceItWent
   3 MountTest.WritesAfterAHandOverOfAnOpenFileAllArrive
   3 ShareWindowCoreTest.AFolderIsSharedWithAnEditorAndALinkIsMadeCopiedAndRevoked
   3 AccountFlowsOnTheRealCore.ASignUpASecondDeviceAndAPasswordChangeThatTheOtherDeviceLearnsOnce
   3 TrySelfTest.TwoAccountsSignUpAndShareAFile
   2 StreamClient.EndsAReplyThatFallsSilentForTheReadGap
   2 SyncCoreTest.AFileWrittenInTheOtherDevicesFolderShowsAsRecent
   2 OneDecimal.IgnoresTheProcessLocale
   2 EventStreamOverHttp.SilenceLongerThanTheReadGapEndsTheStreamAndDataKeepsItOpen
   2 HostTest.OneHostAtATimeOnAReplica
   2 QtMainLoop.TimersAreDueOnTheContinuousClockAndACancelledOneNeverRuns
   2 ffi_world_c_test
   2 SupervisedFolderTest.ASizeTheDiskCannotHoldIsRefusedAtTruncate
)
while(kestrove_test_costs)
  list(POP_FRONT kestrove_test_costs cost name)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endwhile()

# These keep both cores busy for most of their run (the planted-violations copy of the tree, a move of 100,000
# items, a tree of files through the FUSE front, a host killed mid-copy): one at a time, beside the tests that wait.
set_tests_properties(check_includes_planted PlanTest.AMoveCarriesAtMostOneHundredThousandItems
                     MountTest.RmOfATreeIsOneRemovalOfItsFolderAndComesBackWhole
                     MountTest.AKilledHostLeavesNoHalfFileAndTheCopyCompletesAfterwards
                     PROPERTIES RESOURCE_LOCK kestrove_cores)
