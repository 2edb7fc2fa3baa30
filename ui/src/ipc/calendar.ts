// Calendar commands, thin over `call`.
import { call } from './commands';

export const cal = {
  googleOauthStart: () => call('calendar_google_oauth_start', {}),
  googlePublishBookingToken: (accountId: string) => call('calendar_google_publish_booking_token', { accountId }),
  outlookOauthStart: () => call('calendar_outlook_oauth_start', {}),
  outlookEvents: (accountId: string, timeMin: string, timeMax: string) =>
    call('calendar_outlook_events_sync', { accountId, timeMin, timeMax }),
  outlookChanges: (accountId: string, timeMin: string, timeMax: string, cursor?: string) =>
    call('calendar_outlook_changes_sync', { accountId, timeMin, timeMax, cursor }),
  caldavDiscover: (serverUrl: string, username: string, password: string) =>
    call('calendar_caldav_discover', { serverUrl, username, password }),
  caldavSaveCredentials: (serverUrl: string, username: string, password: string) =>
    call('calendar_caldav_save_credentials', { serverUrl, username, password }),
  caldavDeleteCredentials: (serverUrl: string, username: string) =>
    call('calendar_caldav_delete_credentials', { serverUrl, username }),
  caldavEvents: (serverUrl: string, username: string, calendarUrl: string, timeMin: string, timeMax: string) =>
    call('calendar_caldav_events_sync', { serverUrl, username, calendarUrl, timeMin, timeMax }),
  icsSaveFeed: (url: string) => call('calendar_ics_save_feed', { url }),
  icsDeleteFeed: (feedId: string) => call('calendar_ics_delete_feed', { feedId }),
  icsFetch: (feedId: string) => call('calendar_ics_fetch', { feedId }),
};
