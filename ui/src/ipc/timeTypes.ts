// Time-tracking records as the core stores them and answers them.

interface Stamps {
  id: string;
  workspaceId: string;
  ownerId: string;
  createdAt: string;
  updatedAt: string;
  deletedAt: string | null;
}
export type TimeEntryRecord = Stamps & {
  startTime: string;
  endTime: string;
  durationSecs: number;
  appName: string | null;
  windowTitle: string | null;
  url: string | null;
  categoryId: string | null;
  projectId: string | null;
  isManual: boolean;
  isMeeting: boolean;
  description: string;
};
export type TimeCategory = Stamps & { name: string; color: string; icon: string; productivityScore: number; position: string };
export type TimeProject = Stamps & { name: string; color: string; clientName: string; budgetHours: number | null; linkedTaskProjectId: string | null };
export type MatchType = 'app' | 'keyword' | 'window_title';
export type CategoryRule = Stamps & { categoryId: string; matchType: MatchType | string; matchValue: string; isAiGenerated: boolean; confidence: number };
export type FocusSession = Stamps & { startTime: string; endTime: string | null; targetMinutes: number; categoryId: string | null; label: string; isActive: boolean };

export type TimeSnapshot = {
  entries: TimeEntryRecord[];
  categories: TimeCategory[];
  rules: CategoryRule[];
  projects: TimeProject[];
  focusSessions: FocusSession[];
};
